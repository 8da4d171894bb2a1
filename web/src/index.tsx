import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { MainView } from './app/MainView';
import { inApp } from './core';
import './styles.css';

// Outside the program every answer comes from the mock backend: say so, so that nobody mistakes
// its sample folders for their own.
function Page() {
  return (
    <>
      {!inApp && (
        <div className="banner warn demo-note" role="note">
          Sample data: this page is not connected to Kestrune. Nothing here is your own, and changes last until the
          page is reloaded.
        </div>
      )}
      <MainView />
    </>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
