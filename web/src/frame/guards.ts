import { isExternalUrl, openExternal } from "../bridge/links";
import { LOG_PREFIX } from "../bridge/shell";

function isTextEntry(element: Element | null): boolean {
  if (!element) return false;
  if (element instanceof HTMLTextAreaElement) return true;
  if (element instanceof HTMLInputElement) {
    return !["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"].includes(element.type);
  }
  return element instanceof HTMLElement && element.isContentEditable;
}

export function isBlockedKey(event: KeyboardEvent, focused: Element | null): boolean {
  const key = event.key.toLowerCase();
  const mod = event.ctrlKey || event.metaKey;
  if (key === "f5" || key === "f12") return true;
  if (mod && key === "r") return true;
  if (mod && event.shiftKey && ["r", "i", "j", "c"].includes(key)) return true;
  const arrow = key === "arrowleft" || key === "arrowright";
  if (arrow && event.altKey) return true;
  if (arrow && mod && !isTextEntry(focused)) return true;
  return false;
}

const swallow = (event: Event) => {
  event.preventDefault();
  event.stopPropagation();
};

const markHistory = () => {
  const state = history.state;
  if (!(state && typeof state === "object" && (state as { zilvoDesktop?: unknown }).zilvoDesktop)) {
    history.replaceState({ zilvoDesktop: true }, "", location.href);
  }
};

function moveTitle(event: Event) {
  const target = event.target;
  if (!(target instanceof Element)) return;
  const owner = target.closest("[title]");
  if (!(owner instanceof HTMLElement || owner instanceof SVGElement)) return;
  const title = owner.getAttribute("title");
  if (title === null) return;
  owner.dataset.zilvoTitle = title;
  owner.removeAttribute("title");
}

let installed = false;

/** Page-wide listeners that keep the web view behaving like a desktop window. */
export function installDesktopGuards(): void {
  if (installed) return;
  installed = true;
  const capture = { capture: true } as const;

  const onKey = (event: KeyboardEvent) => {
    if (isBlockedKey(event, document.activeElement)) swallow(event);
  };
  window.addEventListener("keydown", onKey, capture);
  window.addEventListener("keyup", onKey, capture);
  window.addEventListener("contextmenu", (e) => e.preventDefault(), capture);
  window.addEventListener("dragstart", (e) => e.preventDefault(), capture);
  window.addEventListener(
    "dragover",
    (e) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "none";
    },
    capture,
  );
  window.addEventListener("drop", swallow, capture);

  const onLink = (event: MouseEvent) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const link = target.closest("a[href]");
    const href = link?.getAttribute("href") ?? "";
    if (!link || !isExternalUrl(href)) return;
    swallow(event);
    openExternal(href).catch((reason) => console.warn(`${LOG_PREFIX}External navigation blocked by opener`, reason));
  };
  window.addEventListener("click", onLink, capture);
  window.addEventListener("auxclick", onLink, capture);

  window.addEventListener(
    "submit",
    (event) => {
      const form = event.target;
      if (!(form instanceof HTMLFormElement)) return;
      const action = form.getAttribute("action");
      if (action === null) {
        event.preventDefault();
      } else if (isExternalUrl(action)) {
        swallow(event);
        console.warn(`${LOG_PREFIX}Blocked external form navigation`, action);
      }
    },
    capture,
  );

  const originalOpen = window.open.bind(window);
  window.open = ((url?: string | URL, target?: string, features?: string) => {
    const text = url === undefined ? "" : String(url);
    if (isExternalUrl(text)) {
      openExternal(text).catch((reason) => console.warn(`${LOG_PREFIX}External navigation blocked by opener`, reason));
      return null;
    }
    return originalOpen(url, target, features);
  }) as typeof window.open;

  markHistory();
  window.addEventListener("popstate", () => markHistory(), capture);
  const navigation = (window as unknown as { navigation?: EventTarget }).navigation;
  navigation?.addEventListener("navigate", (event) => {
    const e = event as Event & { navigationType?: string; cancelable: boolean };
    if (e.navigationType === "traverse" && e.cancelable) e.preventDefault();
  });

  window.addEventListener("pointerover", moveTitle, capture);
  window.addEventListener("focusin", moveTitle, capture);
}
