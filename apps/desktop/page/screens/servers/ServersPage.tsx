import { Placeholder } from "../Placeholder";

export function ServersPage() {
  return <Placeholder title="Servers" />;
}
