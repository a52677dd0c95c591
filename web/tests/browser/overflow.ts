import type { Page } from "playwright-core";

// Runs inside the page: every visible element that sticks out of an ancestor which clips it (or
// out of the window), described as "element in ancestor: side +px". Decorative pictures (empty
// alternative text, or hidden from assistive technology) may be cut on purpose and are left out;
// inside an ancestor that scrolls in an axis, nothing further out cuts in that axis.
function findOverflow(): string[] {
  const slack = 1;
  const describe = (el: Element) => {
    const classes = [...el.classList].slice(0, 2).map((c) => `.${c}`).join("");
    const text = (el.textContent ?? "").trim().slice(0, 24);
    return `${el.tagName.toLowerCase()}${classes}${text ? ` "${text}"` : ""}`;
  };
  const decorative = (el: Element) =>
    el.closest('[aria-hidden="true"]') !== null || (el instanceof HTMLImageElement && el.alt === "") || el.closest(".visually-hidden") !== null;
  const found: string[] = [];
  for (const el of document.querySelectorAll("body *")) {
    if (decorative(el)) continue;
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (box.width < 2 || box.height < 2 || style.visibility === "hidden" || Number(style.opacity) === 0) continue;
    // A list that scrolls down must not also scroll sideways.
    if ((style.overflowX === "auto" || style.overflowX === "scroll") && el.scrollWidth > el.clientWidth + slack) {
      found.push(`${describe(el)} scrolls sideways by ${el.scrollWidth - el.clientWidth}px`);
    }
    // Walks outwards; past an ancestor that scrolls in an axis, nothing further out cuts in it.
    const scrolled = { x: false, y: false };
    const check = (name: string, rect: { left: number; right: number; top: number; bottom: number }, x: boolean, y: boolean) => {
      const sides: [string, number][] = [];
      if (x && !scrolled.x) sides.push(["left", rect.left - box.left], ["right", box.right - rect.right]);
      if (y && !scrolled.y) sides.push(["top", rect.top - box.top], ["bottom", box.bottom - rect.bottom]);
      for (const [side, by] of sides) {
        if (by > slack) found.push(`${describe(el)} in ${name}: ${side} +${Math.round(by)}px`);
      }
    };
    // A modal dialog sits above the page: the page's boxes do not cut it or what it holds.
    const onTop = (node: Element) => node.matches(":modal");
    for (let p = onTop(el) ? null : el.parentElement; p && p !== document.documentElement; p = onTop(p) ? null : p.parentElement) {
      const ps = getComputedStyle(p);
      const cuts = (v: string) => v === "hidden" || v === "clip";
      const scrolls = (v: string) => v === "auto" || v === "scroll";
      const pb = p.getBoundingClientRect();
      const left = pb.left + p.clientLeft;
      const top = pb.top + p.clientTop;
      const rect = { left, right: left + p.clientWidth, top, bottom: top + p.clientHeight };
      check(describe(p), rect, cuts(ps.overflowX), cuts(ps.overflowY));
      scrolled.x ||= scrolls(ps.overflowX);
      scrolled.y ||= scrolls(ps.overflowY);
    }
    // The window itself never scrolls: the page lays itself out in it.
    check("the window", { left: 0, right: innerWidth, top: 0, bottom: innerHeight }, true, true);
    // Text cut short by an ellipsis or a line clamp.
    if (style.textOverflow === "ellipsis" && el.scrollWidth > el.clientWidth + slack) {
      found.push(`${describe(el)} is cut by an ellipsis: ${el.scrollWidth - el.clientWidth}px hidden`);
    }
    if (style.webkitLineClamp !== "none" && style.webkitLineClamp !== "" && el.scrollHeight > el.clientHeight + slack) {
      found.push(`${describe(el)} is cut by a line clamp`);
    }
  }
  return found.concat(findCovered());
}

// Runs inside the page: text that another element paints over (artwork, a mark, a badge). Each
// line of every visible text is probed at its start, middle and end; whatever lies above the text
// there and paints something covers it. Inside an open modal dialog only the dialog is probed.
function findCovered(): string[] {
  const describe = (el: Element) => {
    const classes = [...el.classList].slice(0, 2).map((c) => `.${c}`).join("");
    const text = (el.textContent ?? "").trim().slice(0, 24);
    return `${el.tagName.toLowerCase()}${classes}${text ? ` "${text}"` : ""}`;
  };
  const paints = (el: Element) => {
    if (el instanceof HTMLImageElement || el instanceof SVGElement || el instanceof HTMLCanvasElement) return true;
    const s = getComputedStyle(el);
    if (s.backgroundImage !== "none") return true;
    if (!/rgba\(.*,\s*0\)$|transparent/.test(s.backgroundColor)) return true;
    if (["Top", "Right", "Bottom", "Left"].some((side) => parseFloat(s.getPropertyValue(`border-${side.toLowerCase()}-width`)) > 0 && !/rgba\(.*,\s*0\)$/.test(s.getPropertyValue(`border-${side.toLowerCase()}-color`)))) return true;
    return [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? "").trim() !== "");
  };
  // A picture set beside the text in its container. A faint watermark (under 30 % opacity) and a
  // backdrop (as wide as its container) may lie under text; other artwork may not.
  const artwork = (el: Element, owner: Element) => {
    if (!(el instanceof HTMLImageElement || el instanceof HTMLCanvasElement)) return false;
    const parent = el.parentElement;
    if (!parent?.contains(owner) || Number(getComputedStyle(el).opacity) < 0.3) return false;
    const box = el.getBoundingClientRect();
    const area = parent.getBoundingClientRect();
    return box.width < area.width * 0.9;
  };
  const shown = (el: Element) => {
    for (let e: Element | null = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (Number(s.opacity) === 0 || s.visibility === "hidden" || s.display === "none") return false;
    }
    return true;
  };
  // Elements that let the pointer through are still painted: they are probed all the same.
  const probe = document.createElement("style");
  probe.textContent = "* { pointer-events: auto !important; }";
  document.head.append(probe);
  const found: string[] = [];
  try {
    const scope = document.querySelector("dialog:modal, [aria-modal='true']") ?? document.body;
    const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const owner = node.parentElement;
      if (!owner || (node.textContent ?? "").trim() === "") continue;
      if (owner.closest('[aria-hidden="true"], .visually-hidden, script, style') || !shown(owner)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const line of range.getClientRects()) {
        if (line.width < 4 || line.height < 4) continue;
        const y = line.top + line.height / 2;
        for (const x of [line.left + 2, line.left + line.width / 2, line.right - 2]) {
          if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
          let under = false;
          for (const other of document.elementsFromPoint(x, y)) {
            if (other === owner || owner.contains(other) || other.contains(owner)) {
              under = true;
              continue;
            }
            if (other.closest('[role="menu"], [role="listbox"], dialog')) break;
            if (!under && paints(other) && shown(other)) {
              found.push(`${describe(owner)} is covered by ${describe(other)}`);
              break;
            }
            // Artwork drawn under the text.
            if (under && artwork(other, owner) && shown(other)) {
              found.push(`${describe(owner)} lies on ${describe(other)}`);
              break;
            }
          }
        }
      }
    }
  } finally {
    probe.remove();
  }
  return [...new Set(found)];
}

/**
 * The elements that are cut off by their ancestors or the window, text cut by an ellipsis or a
 * line clamp, and text that another element paints over; empty when the layout fits.
 */
export const overflowing = (page: Page): Promise<string[]> =>
  page.evaluate(`(() => { ${findCovered.toString()}; return (${findOverflow.toString()})(); })()`);
