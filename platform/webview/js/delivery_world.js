// The framework's script world: the native side runs every delivery (a callback's event, a page
// event) here, never in the page's own world. The page shares the document with this world but
// none of its scripts: no page script can read the secret kept below, or replace what runs
// here. Each document gets a fresh world, so a delivery made for one document and run, by the
// timing of a commit, in the next one meets that document's secret, not its own, and is dropped.
let secret = null;
const take = (e) => {
  if (secret !== null || typeof e.detail !== 'string') return;
  secret = e.detail;
  e.preventDefault();
  document.removeEventListener('__desktop_secret__', take);
};
document.addEventListener('__desktop_secret__', take);
// The page's start-up script may have run already: then it waits to be asked.
document.dispatchEvent(new CustomEvent('__desktop_ask__'));

// `message`: the JSON text [event, ids, payload], handed on to the page's start-up script.
function deliverIfOurs(claimed, message) {
  if (secret === null || claimed !== secret) return;
  document.dispatchEvent(new CustomEvent('__desktop_delivery__', { detail: message }));
}
