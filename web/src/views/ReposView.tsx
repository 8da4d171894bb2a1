import type { ViewProps } from '../app/viewProps';

// The Repositories tab: a placeholder until its view is built.
export function ReposView(_props: ViewProps) {
  return <div className="empty">Repositories</div>;
}
