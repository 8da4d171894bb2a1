import type { ViewProps } from '../app/viewProps';

// The Conflicts tab: a placeholder until its view is built.
export function ConflictsView(_props: ViewProps) {
  return <div className="empty">Conflicts</div>;
}
