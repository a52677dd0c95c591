import { MotionConfig } from "motion/react";
import { memo, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState, type ComponentType } from "react";
import { desktopCommands } from "../bridge/commands";
import { errorText, LOG_PREFIX, subscribeCoreEvents, windowOperation } from "../bridge/shell";
import type { CoreEvent, CoreRuntimeState, ProfileV2, UpdateInfo } from "../types";
import {
  CHECK_DELAY_MS,
  dismissVersion,
  isUpdateDismissed,
  rememberChecked,
  snoozeReminders,
  updateCheckDue,
} from "../update/reminders";
import { Frame, type ScreenKey } from "./Frame";
import { ScreenBoundary } from "./ScreenBoundary";
import { deferred, type DeferredComponent } from "./deferred";
import { StartupSplash } from "./StartupSplash";

export interface ScreenProps {
  runtime: CoreRuntimeState | null;
  profile: ProfileV2 | null;
  onLogout?: () => Promise<void>;
}

// Only the splash and the frame are in the first script; every screen, the sign-in screen and
// the update banner come in chunks of their own. Signed in, the home screen is fetched first and
// the frame's other screens follow, so switching screens never waits. The sign-in screen, the
// update banner and, until a sign-in succeeds, the frame's screens are fetched only when they
// can be shown: most sessions never show the first two, and a page that waits for a sign-in
// holds no code of screens it cannot reach (their fetch runs behind the success wipe).
const AccessScreen = deferred(() => import("../access/AccessScreen").then((m) => m.AccessScreen));
const UpdateBanner = deferred(() => import("../update/UpdateBanner").then((m) => m.UpdateBanner));
const UpdateCheckingChip = deferred(() => import("../update/UpdateBanner").then((m) => m.UpdateCheckingChip));

// A runtime snapshot arrives every second while connected; a screen renders again only when
// what it shows of the runtime record changed: the home screen all of it, the profile screen
// its connected mark, the settings and about screens nothing of it. A snapshot that changes
// nothing the shown screen shows renders nothing at all: the frame keeps it aside and hands it
// over with the next one that does, or when another screen is shown.
type RuntimeView = (runtime: CoreRuntimeState | null) => unknown;
const renderedOn = (Screen: ComponentType<ScreenProps>, view: RuntimeView) =>
  memo(
    Screen,
    (before, after) => before.profile === after.profile && before.onLogout === after.onLogout && view(before.runtime) === view(after.runtime),
  ) as unknown as ComponentType<ScreenProps>;
const wholeRecord: RuntimeView = (runtime) => runtime;
const noRuntime: RuntimeView = () => null;
const connectedMark: RuntimeView = (runtime) => runtime?.status === "Connected";
export const runtimeViews: Record<ScreenKey, RuntimeView> = {
  vpn: wholeRecord,
  profile: connectedMark,
  settings: noRuntime,
  about: noRuntime,
};

export const screens: Record<ScreenKey, DeferredComponent<ScreenProps>> = {
  vpn: deferred(() => import("../home/HomeScreen").then((m) => m.HomeScreen)),
  profile: deferred(() => import("../profile/ProfileScreen").then((m) => renderedOn(m.ProfileScreen, runtimeViews.profile))),
  settings: deferred(() => import("../settings/SettingsScreen").then((m) => renderedOn(m.SettingsScreen, runtimeViews.settings))),
  about: deferred(() => import("../about/AboutScreen").then((m) => renderedOn(m.AboutScreen, runtimeViews.about))),
};

const fetchChunk = (part: { preload: () => Promise<unknown> }) =>
  part.preload().then(
    () => undefined,
    (reason) => console.warn(`${LOG_PREFIX}page chunk failed to load`, reason),
  );

/** Fetches the frame's screens; resolves once all are in (a failed one is fetched again on use). */
const preloadScreens = () => Promise.all(Object.values(screens).map(fetchChunk));

/** Fetches every chunk; resolves once all are in (a failed one is fetched again on use). */
export const preloadChunks = () =>
  Promise.all([AccessScreen, ...Object.values(screens), UpdateBanner, UpdateCheckingChip].map(fetchChunk));

export const LEGACY_AUTH_KEY = "zilvo-desktop-authenticated";
export const BACKGROUND_REFRESH_MS = 300_000;

const removeLegacyKey = () => {
  try {
    localStorage.removeItem(LEGACY_AUTH_KEY);
  } catch {
    // nothing stored
  }
};

const ignore = () => undefined;

export function fitWindowSize(availWidth: number, availHeight: number) {
  return {
    width: Math.min(1280, Math.max(800, availWidth - 24)),
    height: Math.min(720, Math.max(560, availHeight - 24)),
  };
}

export function DesktopApp() {
  const [screen, setScreen] = useState<ScreenKey>("vpn");
  const [booting, setBooting] = useState(true);
  const [signedIn, setSignedIn] = useState(false);
  const [showAccess, setShowAccess] = useState(false);
  const [runtime, setRuntime] = useState<CoreRuntimeState | null>(null);
  const [profile, setProfile] = useState<ProfileV2 | null>(null);
  const [updateOffer, setUpdateOffer] = useState<UpdateInfo | null>(null);
  const [checkingUpdates, setCheckingUpdates] = useState(false);
  const [installingUpdate, setInstallingUpdate] = useState(false);

  const authEpoch = useRef(0);
  const profileSeq = useRef(0);
  const signedMark = useRef(false);
  const skipNextRefresh = useRef(false);
  // Counts runtime snapshots, so a late vpn_get_status reply cannot replace a newer one.
  const runtimeSeq = useRef(0);
  const installingRef = useRef(false);

  // The newest record, also when the shown screen did not need it yet.
  const latestRuntime = useRef<CoreRuntimeState | null>(null);
  // Whose view of the record decides whether a snapshot renders: the frame's shown screen.
  const shownView = useRef<RuntimeView | null>(null);
  // The record last handed to React; every change of `runtime` goes through `showRuntime`.
  const renderedRuntime = useRef<CoreRuntimeState | null>(null);
  const showRuntime = useCallback((state: CoreRuntimeState | null) => {
    renderedRuntime.current = state;
    setRuntime(state);
  }, []);

  const onEvent = useCallback((event: CoreEvent) => {
    if (event.type === "runtime.snapshot") {
      runtimeSeq.current += 1;
      const state = (event as { state: CoreRuntimeState }).state;
      latestRuntime.current = state;
      const view = shownView.current;
      // Left aside before React hears of it: React drops an unchanged update only after
      // rendering the whole app for it when it comes right after a change.
      if (view !== null && view(renderedRuntime.current) === view(state)) return;
      showRuntime(state);
    } else if (event.type === "profile.updated") {
      if (!signedMark.current) return;
      const epoch = authEpoch.current;
      const seq = ++profileSeq.current;
      desktopCommands.profileCached().then(
        (cached) => {
          if (cached && signedMark.current && epoch === authEpoch.current && seq === profileSeq.current) setProfile(cached);
        },
        (reason) => console.warn(`${LOG_PREFIX}cached profile reload failed`, reason),
      );
    }
  }, [showRuntime]);

  // Right after the first render is in the document, before it is painted: nothing is asked
  // earlier, and the answers need not wait for the splash to be drawn.
  useLayoutEffect(() => {
    // Listening before the status is asked for: a snapshot published between the two (a start-up
    // repair that ends) is then either in the answer or heard, never lost.
    const unsubscribe = subscribeCoreEvents(onEvent);
    const seqAtStart = runtimeSeq.current;
    desktopCommands.vpnGetStatus().then((state) => {
      if (runtimeSeq.current === seqAtStart) {
        latestRuntime.current = state;
        showRuntime(state);
      }
    }, ignore);

    windowOperation("setBackgroundColor", 6, 18, 27).catch(ignore);
    const { width, height } = fitWindowSize(window.screen.availWidth, window.screen.availHeight);
    windowOperation("setSize", width, height)
      .catch(ignore)
      .then(() => windowOperation("center"))
      .catch(ignore);

    const epoch = authEpoch.current;
    const restore = async () => {
      try {
        const hasSession = await desktopCommands.accountHasSession();
        // The screen to show first, then the rest, so switching screens never waits.
        if (hasSession) fetchChunk(screens.vpn).then(preloadScreens);
        else fetchChunk(AccessScreen);
        if (epoch !== authEpoch.current) return;
        if (!hasSession) {
          removeLegacyKey();
          signedMark.current = false;
          setShowAccess(true);
          return;
        }
        const seq = ++profileSeq.current;
        let restored = await desktopCommands.profileCached();
        if (restored === null || restored === undefined) restored = await desktopCommands.profileRefresh();
        if (epoch !== authEpoch.current || seq !== profileSeq.current) return;
        setProfile(restored);
        signedMark.current = true;
        setSignedIn(true);
      } catch (reason) {
        console.warn(`${LOG_PREFIX}auth restore failed`, reason);
        fetchChunk(AccessScreen);
        if (errorText(reason) === "auth_session_invalid") await desktopCommands.accountLogout().catch(ignore);
        if (epoch === authEpoch.current) {
          removeLegacyKey();
          setProfile(null);
          signedMark.current = false;
          setSignedIn(false);
          setShowAccess(true);
        }
      } finally {
        setBooting(false);
      }
    };
    restore();
    return unsubscribe;
  }, [onEvent, showRuntime]);

  // Background profile refresh, at most once per 300 s while signed in.
  useEffect(() => {
    if (!signedIn) return;
    let active = true;
    let busy = false;
    const epoch = authEpoch.current;
    let earliest = skipNextRefresh.current ? performance.now() + BACKGROUND_REFRESH_MS : 0;
    const immediate = !skipNextRefresh.current;
    skipNextRefresh.current = false;

    const attempt = () => {
      if (busy || !active || epoch !== authEpoch.current || performance.now() < earliest) return;
      earliest = performance.now() + BACKGROUND_REFRESH_MS;
      busy = true;
      const seq = ++profileSeq.current;
      desktopCommands
        .profileRefresh()
        .then(
          (fresh) => {
            if (active && signedMark.current && epoch === authEpoch.current && seq === profileSeq.current) setProfile(fresh);
          },
          async (reason) => {
            if (!active || epoch !== authEpoch.current) return;
            if (errorText(reason) === "auth_session_invalid") {
              authEpoch.current += 1;
              signedMark.current = false;
              await desktopCommands.accountLogout().catch(ignore);
              setProfile(null);
              setSignedIn(false);
              setShowAccess(true);
            } else {
              console.warn(`${LOG_PREFIX}background profile refresh failed`, reason);
            }
          },
        )
        .finally(() => {
          busy = false;
        });
    };
    const whenVisible = () => {
      if (document.visibilityState === "visible") attempt();
    };
    if (immediate) attempt();
    const timer = window.setInterval(whenVisible, BACKGROUND_REFRESH_MS);
    window.addEventListener("focus", whenVisible);
    document.addEventListener("visibilitychange", whenVisible);
    return () => {
      active = false;
      window.clearInterval(timer);
      window.removeEventListener("focus", whenVisible);
      document.removeEventListener("visibilitychange", whenVisible);
    };
  }, [signedIn]);

  // One automatic update check per sign-in, when due.
  useEffect(() => {
    if (!signedIn) return;
    let live = true;
    const timer = window.setTimeout(async () => {
      if (!live || !updateCheckDue()) return;
      setCheckingUpdates(true);
      try {
        const info = await desktopCommands.updateCheck();
        if (!live) return;
        rememberChecked();
        if (info?.updateRequired === true && !isUpdateDismissed(info)) setUpdateOffer(info);
      } catch (reason) {
        if (live) console.warn(`${LOG_PREFIX}startup update check failed`, reason);
      } finally {
        setCheckingUpdates(false);
      }
    }, CHECK_DELAY_MS);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [signedIn]);

  const onReady = useCallback((signed: ProfileV2) => {
    if (signedMark.current) return;
    skipNextRefresh.current = true;
    authEpoch.current += 1;
    profileSeq.current += 1;
    signedMark.current = true;
    fetchChunk(screens.vpn).then(preloadScreens);
    setProfile(signed);
    setSignedIn(true);
  }, []);

  const onFinished = useCallback(() => setShowAccess(false), []);

  const onLogout = useCallback(async () => {
    authEpoch.current += 1;
    profileSeq.current += 1;
    signedMark.current = false;
    try {
      await desktopCommands.accountLogout();
    } catch (reason) {
      console.warn(`${LOG_PREFIX}logout failed`, reason);
    }
    removeLegacyKey();
    setProfile(null);
    setSignedIn(false);
    setShowAccess(true);
    setScreen("vpn");
  }, []);

  const onDismiss = useCallback(
    (reason: "later" | "version") => {
      const offer = updateOffer;
      if (!offer) return;
      if (offer.mandatory && reason === "version") return;
      if (reason === "later") snoozeReminders();
      if (reason === "version" && offer.availableVersion) dismissVersion(offer.availableVersion);
      setUpdateOffer(null);
    },
    [updateOffer],
  );

  const onInstall = useCallback(async () => {
    if (installingRef.current) return;
    installingRef.current = true;
    setInstallingUpdate(true);
    try {
      await desktopCommands.updateInstall();
    } catch (reason) {
      console.warn(`${LOG_PREFIX}automatic update failed`, reason);
      installingRef.current = false;
      setInstallingUpdate(false);
    }
  }, []);

  // Only a shown frame's screen may leave snapshots aside; any other view renders each one.
  useLayoutEffect(() => {
    shownView.current = signedIn && !booting ? runtimeViews[screen] : null;
  }, [signedIn, booting, screen]);
  // A screen shown anew starts from the newest record.
  const showScreen = useCallback((key: ScreenKey) => {
    setScreen(key);
    showRuntime(latestRuntime.current);
  }, [showRuntime]);

  const Screen = screens[screen];
  const banner = (
    <Suspense fallback={null}>
      {updateOffer ? (
        <UpdateBanner info={updateOffer} installing={installingUpdate} onDismiss={onDismiss} onInstall={onInstall} />
      ) : checkingUpdates ? (
        <UpdateCheckingChip />
      ) : null}
    </Suspense>
  );

  return (
    <MotionConfig reducedMotion="user">
      {booting ? (
        <StartupSplash />
      ) : (
        <>
          {signedIn && (
            <Frame screen={screen} onScreen={showScreen} entering={showAccess} banner={banner}>
              <ScreenBoundary resetKey={screen}>
                <div className="screen-view" key={screen}>
                  <Suspense fallback={null}>
                    <Screen runtime={runtime} profile={profile} onLogout={onLogout} />
                  </Suspense>
                </div>
              </ScreenBoundary>
            </Frame>
          )}
          {showAccess && (
            <Suspense fallback={<StartupSplash />}>
              <AccessScreen onReady={onReady} onFinished={onFinished} />
            </Suspense>
          )}
        </>
      )}
    </MotionConfig>
  );
}
