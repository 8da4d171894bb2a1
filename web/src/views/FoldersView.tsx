import type { ViewProps } from '../app/viewProps';

// The Folders tab: a placeholder until its view is built.
export function FoldersView(_props: ViewProps) {
  return <div className="empty">Folders</div>;
}
