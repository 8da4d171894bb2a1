import type { ViewProps } from '../app/viewProps';

// The History tab: a placeholder until its view is built.
export function HistoryView(_props: ViewProps) {
  return <div className="empty">History</div>;
}
