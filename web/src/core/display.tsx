// The display pieces that every view shares.
import logo from '../assets/logo.png';
import { LoaderCircle, TriangleAlert } from './icons';
import type { StateWord } from './types';

export const STATE_LABELS: Record<StateWord, string> = {
  synced: 'Up to date',
  syncing: 'Syncing',
  starting: 'Starting',
  paused: 'Paused',
  error: 'Error',
};

/** The label of a state word; a word the page does not know is shown as it is. */
export function stateLabel(state: string): string {
  return STATE_LABELS[state as StateWord] ?? state;
}

/** A coloured dot for a state word (or a tone word: ok, warn, bad), its label as tooltip. */
export function StateDot({ state }: { state: string }) {
  return <span className={`dot ${state}`} title={stateLabel(state)} />;
}

export function AppLogo({ size = 16 }: { size?: number }) {
  return <img className="logo" src={logo} width={size} height={size} alt="Kestrune" />;
}

/** The busy spinner: 12 px inside a button, 16 px for a whole page that waits. */
export function Spinner({ size = 12 }: { size?: number }) {
  return <LoaderCircle className="spin" size={size} />;
}

/** An error text that can be selected and copied, word for word. */
export function ErrorBanner({ text }: { text: string }) {
  return <Banner tone="error" text={text} />;
}

/** A condition to know of, not an error: the folder still syncs. */
export function NoticeBanner({ text }: { text: string }) {
  return <Banner tone="warn" text={text} />;
}

function Banner({ tone, text }: { tone: 'error' | 'warn'; text: string }) {
  return (
    <div className={`banner ${tone}`}>
      <TriangleAlert size={13} />
      <span className="selectable">{text}</span>
    </div>
  );
}
