// React's scheduler runs each update in a task it posts through a MessageChannel, unless the
// page has setImmediate. WebKit carries every message of a port through its network process, so
// each update woke three processes; a timer task stays in the page. Imported before React.
const page = globalThis as { setImmediate?: (run: () => void) => unknown };
if (typeof page.setImmediate !== "function") {
  page.setImmediate = (run: () => void) => setTimeout(run, 0);
}

export {};
