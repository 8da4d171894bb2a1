import type { ComponentType } from 'react';
import type { FolderStatus } from '../core';
import { ActivityView } from '../views/ActivityView';
import { ConflictsView } from '../views/ConflictsView';
import { FoldersView } from '../views/FoldersView';
import { HistoryView } from '../views/HistoryView';
import { ReposView } from '../views/ReposView';
import { SettingsView } from '../views/SettingsView';
import { WhatSyncsView } from '../views/WhatSyncsView';
import type { TabKey, ViewProps } from './viewProps';

export interface Badge {
  text: string;
  tone: '' | 'alert' | 'warn';
}

export interface Tab {
  key: TabKey;
  label: string;
  view: ComponentType<ViewProps>;
}

export const TABS: Tab[] = [
  { key: 'activity', label: 'Activity', view: ActivityView },
  { key: 'folders', label: 'Folders', view: FoldersView },
  { key: 'repos', label: 'Repositories', view: ReposView },
  { key: 'files', label: 'What syncs', view: WhatSyncsView },
  { key: 'history', label: 'History', view: HistoryView },
  { key: 'conflicts', label: 'Conflicts', view: ConflictsView },
  { key: 'settings', label: 'Settings', view: SettingsView },
];

/**
 * The tabs' badges: Folders flags any folder in error, Conflicts counts the copies of every
 * folder, Repositories counts only the selected folder's repositories.
 */
export function tabBadges(folders: FolderStatus[], folder: FolderStatus): Partial<Record<TabKey, Badge>> {
  const badges: Partial<Record<TabKey, Badge>> = {};
  if (folders.some((f) => f.state === 'error')) badges.folders = { text: '!', tone: 'alert' };
  if (folder.repos > 0) badges.repos = { text: String(folder.repos), tone: folder.reposAttention > 0 ? 'warn' : '' };
  const conflicts = folders.reduce((sum, f) => sum + f.conflicts, 0);
  if (conflicts > 0) badges.conflicts = { text: String(conflicts), tone: 'alert' };
  return badges;
}
