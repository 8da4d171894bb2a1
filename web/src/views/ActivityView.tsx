import type { ViewProps } from '../app/viewProps';

// The Activity tab: a placeholder until its view is built.
export function ActivityView(_props: ViewProps) {
  return <div className="empty">Activity</div>;
}
