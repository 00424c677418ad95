import { flexRender, getCoreRowModel, useReactTable, type ColumnDef, type RowData } from "@tanstack/react-table";
import { titleWhenCut } from "../../theme/primitives";

declare module "@tanstack/react-table" {
  // eslint-disable-next-line @typescript-eslint/no-unused-vars
  interface ColumnMeta<TData extends RowData, TValue> {
    width?: number;
    align?: "left" | "right";
  }
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type TableColumns<T> = ColumnDef<T, any>[];

export interface DataTableProps<T> {
  columns: TableColumns<T>;
  data: T[];
  getRowId: (row: T) => string;
  testID?: string;
}

// Room left for the columns without a width before the block starts to scroll sideways.
const flexibleRoom = 112;

function rawText(value: unknown): string {
  return value === undefined || value === null ? "" : String(value);
}

// A read-only table with fixed column widths: no sorting, selection or paging.
export function DataTable<T>({ columns, data, getRowId, testID }: DataTableProps<T>) {
  const table = useReactTable({ columns, data, getRowId, getCoreRowModel: getCoreRowModel() });
  const leaves = table.getAllLeafColumns();
  const fixedWidth = leaves.reduce((sum, column) => sum + (column.columnDef.meta?.width ?? 0), 0);
  const rows = table.getRowModel().rows;
  return (
    <div data-testid={testID} style={{ border: "1px solid var(--borderColor)", borderRadius: 6, overflowX: "auto" }}>
      <table
        style={{ width: "100%", minWidth: fixedWidth + flexibleRoom, tableLayout: "fixed", borderCollapse: "collapse" }}
      >
        <colgroup>
          {leaves.map((column) => {
            const width = column.columnDef.meta?.width;
            return <col key={column.id} style={width !== undefined ? { width } : undefined} />;
          })}
        </colgroup>
        <thead>
          {table.getHeaderGroups().map((group) => (
            <tr key={group.id} style={{ background: "var(--color3)", borderBottom: "1px solid var(--borderColor)" }}>
              {group.headers.map((header) => (
                <th
                  key={header.id}
                  style={{ padding: "6px 8px", textAlign: header.column.columnDef.meta?.align ?? "left", fontWeight: "normal" }}
                >
                  <span
                    style={{
                      fontFamily: "var(--font-body)",
                      fontSize: 12,
                      fontWeight: 600,
                      color: "var(--color9)",
                      textTransform: "uppercase",
                    }}
                  >
                    {header.isPlaceholder ? null : flexRender(header.column.columnDef.header, header.getContext())}
                  </span>
                </th>
              ))}
            </tr>
          ))}
        </thead>
        <tbody>
          {rows.map((row, index) => (
            <tr key={row.id} style={index < rows.length - 1 ? { borderBottom: "1px solid var(--borderColor)" } : undefined}>
              {row.getVisibleCells().map((cell) => {
                const meta = cell.column.columnDef.meta;
                return (
                  <td
                    key={cell.id}
                    title={meta?.width === undefined ? rawText(cell.getValue()) : undefined}
                    onMouseEnter={meta?.width === undefined ? undefined : titleWhenCut}
                    style={{
                      padding: 8,
                      textAlign: meta?.align ?? "left",
                      whiteSpace: "nowrap",
                      overflow: "hidden",
                      textOverflow: "ellipsis",
                    }}
                  >
                    {flexRender(cell.column.columnDef.cell, cell.getContext())}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
