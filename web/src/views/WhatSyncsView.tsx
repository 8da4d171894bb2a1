import type { ViewProps } from '../app/viewProps';

// The What syncs tab: a placeholder until its view is built.
export function WhatSyncsView(_props: ViewProps) {
  return <div className="empty">What syncs</div>;
}
