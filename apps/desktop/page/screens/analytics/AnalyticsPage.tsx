import { Placeholder } from "../Placeholder";

export function AnalyticsPage() {
  return <Placeholder title="Analytics" />;
}
