// A small page that stands in for the real one: it shows that the bridge is
// there, follows the window-shown event and shows the first command's answer.
const bridge = window.__KESTRUNE__;
const show = (id, text) => { document.getElementById(id).textContent = text; };

const start = () => {
  show('in-app', bridge ? 'yes' : 'no');
  if (!bridge) return;
  bridge.listen('window-shown', (shown) => show('window-shown', String(shown)));
  bridge.invoke('window_shown').then(
    (shown) => { show('window-shown', String(shown)); show('first-answer', `window_shown → ${shown}`); },
    (error) => show('first-answer', `error: ${error}`));
};

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
