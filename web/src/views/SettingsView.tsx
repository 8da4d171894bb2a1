import type { ViewProps } from '../app/viewProps';

// The Settings tab: a placeholder until its view is built.
export function SettingsView(_props: ViewProps) {
  return <div className="empty">Settings</div>;
}
