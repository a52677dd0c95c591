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
  }
  return found;
}

/** The elements that are cut off by their ancestors or the window; empty when the layout fits. */
export const overflowing = (page: Page) => page.evaluate(findOverflow);
