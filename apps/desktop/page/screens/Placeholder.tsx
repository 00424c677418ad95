import { ScreenHeading } from "./ScreenHeading";

// Holds a route until its screen is built.
export function Placeholder({ title }: { title: string }) {
  return <ScreenHeading title={title} />;
}
