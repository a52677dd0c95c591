export const pageAppVersion = "2.5.1";

export function platformLabelFor(userAgent: string): "Linux" | "Windows" {
  return /Linux|X11/.test(userAgent) && !/Android/.test(userAgent) ? "Linux" : "Windows";
}

export const platformLabel = platformLabelFor(typeof navigator === "undefined" ? "" : navigator.userAgent);
