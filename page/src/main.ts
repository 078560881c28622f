import './style.css';
import { CHANGED_EVENT, REREAD_MS, startStatusPage } from './app';

const page = startStatusPage(document);

// The countdown runs in the page from the last report; nothing is asked for it.
let ticking: ReturnType<typeof setTimeout> | undefined;
function tick(): void {
  clearTimeout(ticking);
  const wait = page.tick();
  if (wait !== null) ticking = setTimeout(tick, wait);
}

// Asked when the window says something changed, when the page is shown again,
// and now and then in case a word from the window was missed.
function refresh(): void {
  void page.refresh().then(tick);
}

refresh();
window.addEventListener(CHANGED_EVENT, refresh);
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) refresh();
});
setInterval(refresh, REREAD_MS);
