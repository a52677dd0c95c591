import { createRoot } from "react-dom/client";
import { DesktopApp } from "./frame/DesktopApp";
import { installDesktopGuards } from "./frame/guards";
import "./styles/theme.css";

const root = document.getElementById("root");
if (!root) throw new Error("ZILVO Desktop root element was not found.");
installDesktopGuards();
createRoot(root).render(<DesktopApp />);
