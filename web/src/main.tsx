import "./frame/taskQueue";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { DesktopApp } from "./frame/DesktopApp";
import { installDesktopGuards } from "./frame/guards";
import "./styles/theme.css";

const root = document.getElementById("root");
if (!root) throw new Error("ZILVO Desktop root element was not found.");
installDesktopGuards();
// Rendered at once, so that its start-up requests go out while the script still runs.
const app = createRoot(root);
flushSync(() => app.render(<DesktopApp />));
