// A stand-in page until the real front end is built: it proves the bridge
// works by showing the program's version and the newest back-end event.
const status = document.getElementById("status");
const last = document.getElementById("last-event");

window.vantore.listen("core", (event) => {
    last.textContent = `${event.kind} at ${event.ts}`;
});
window.vantore.ready();

window.vantore
    .invoke("snapshot", {})
    .then((snap) => {
        status.textContent = `Running for ${Math.round(snap.uptime ?? 0)} s`;
    })
    .catch((err) => {
        status.textContent = String(err);
    });
