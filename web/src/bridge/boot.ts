import type { CoreRuntimeState, ProfileV2 } from "../types";

// What the document's boot script (index.html) asked for before the page's code ran.
export interface BootAnswers {
  vpn_get_status: Promise<CoreRuntimeState>;
  account_has_session: Promise<boolean>;
  /** Asked only once a session is known; undefined without one. */
  profile_cached: Promise<ProfileV2 | null | undefined>;
}

declare global {
  interface Window {
    __ZILVO_BOOT__?: BootAnswers;
  }
}

/** The boot script's answers, handed out once: a later start of the app asks anew. */
export function takeBootAnswers(): BootAnswers | undefined {
  if (typeof window === "undefined") return undefined;
  const answers = window.__ZILVO_BOOT__;
  if (answers === undefined) return undefined;
  delete window.__ZILVO_BOOT__;
  return answers;
}
