import { ArrowLeft, Globe, KeyRound, LoaderCircle, Minus, MonitorSmartphone, RefreshCw, Send, Square, X } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import QRCode from "qrcode";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type FormEvent } from "react";
import accessBear from "../assets/access-bear.webp";
import { desktopCommands } from "../bridge/commands";
import { accountApplicationsLink, externalLinks } from "../bridge/links";
import { windowAction, windowOperation } from "../bridge/shell";
import { LogoTile } from "../frame/logo";
import { LiveText, replaceText } from "../frame/LiveText";
import { useSteppedPulse } from "../frame/useSteppedPulse";
import { usePrefersReducedMotion } from "../frame/useReducedMotion";
import type { ProfileV2 } from "../types";
import { AccessSuccess, type SuccessRecord } from "./AccessSuccess";
import {
  authErrorText,
  DEVICE_LIMIT_TEXT,
  digitsOnly,
  EXPIRED_QR_TEXT,
  newCodeAttemptId,
  OPEN_FAILED_TEXT,
  QR_FAILED_TEXT,
  qrCountdown,
  REJECTED_CODE_TEXT,
  requestOf,
  secondsUntil,
  type AuthRequest,
} from "./authModel";

type Panel = "methods" | "code";
type Method = "telegram" | "website";
type CheckPhase = "press" | "check" | "slow" | null;

interface Props {
  onReady: (profile: ProfileV2) => void;
  onFinished: () => void;
}

const ignore = () => undefined;
const DEFAULT_RETRY_SECONDS = 30;

export function qrDataUrl(text: string): Promise<string> {
  return QRCode.toString(text, {
    type: "svg",
    errorCorrectionLevel: "M",
    margin: 3,
    color: { dark: "#061922", light: "#ffffff" },
  }).then((svg) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`);
}

function useDocumentHidden() {
  const [hidden, setHidden] = useState(() => document.visibilityState === "hidden");
  useEffect(() => {
    const update = () => setHidden(document.visibilityState === "hidden");
    document.addEventListener("visibilitychange", update);
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return hidden;
}

export function AccessScreen({ onReady, onFinished }: Props) {
  const reduced = usePrefersReducedMotion();
  const hidden = useDocumentHidden();
  const [panel, setPanel] = useState<Panel>("methods");
  const [request, setRequestState] = useState<AuthRequest | null>(null);
  const [starting, setStarting] = useState(false);
  // When the current request ends (0: nothing counts down); only the countdown itself ticks.
  const [qrEnd, setQrEnd] = useState(0);
  const [waitingFor, setWaitingForState] = useState<Method | null>(null);
  const [scanned, setScanned] = useState(false);
  const [message, setMessage] = useState("");
  const [rateLimitUntil, setRateLimitUntilState] = useState(0);
  const [rateSeconds, setRateSeconds] = useState(0);
  const [code, setCode] = useState("");
  const [caret, setCaret] = useState(0);
  const [codeFocused, setCodeFocused] = useState(false);
  const [pulseIndex, setPulseIndex] = useState<number | null>(null);
  const [pulseKey, setPulseKey] = useState(0);
  const [rejected, setRejected] = useState(false);
  const [nudgeKey, setNudgeKey] = useState(0);
  const [checkPhase, setCheckPhase] = useState<CheckPhase>(null);
  const [submitting, setSubmitting] = useState(false);
  const [qr, setQr] = useState("");
  const [success, setSuccess] = useState<SuccessRecord | null>(null);
  const [leaving, setLeaving] = useState(false);

  const generation = useRef(0);
  const requestRef = useRef<AuthRequest | null>(null);
  const attemptRef = useRef<string | null>(null);
  const startRef = useRef<Promise<AuthRequest | null> | null>(null);
  const submittingRef = useRef(false);
  const successRef = useRef<SuccessRecord | null>(null);
  const lastOpenedRef = useRef<Method | null>(null);
  const waitingRef = useRef<Method | null>(null);
  const rateLimitRef = useRef(0);
  const panelRef = useRef<HTMLDivElement>(null);
  const qrRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);

  const setRequest = (next: AuthRequest | null) => {
    requestRef.current = next;
    setRequestState(next);
  };
  const setWaitingFor = (next: Method | null) => {
    waitingRef.current = next;
    setWaitingForState(next);
  };
  const pause = (retryAfter: number | null | undefined) => {
    const seconds = typeof retryAfter === "number" && Number.isFinite(retryAfter) ? retryAfter : DEFAULT_RETRY_SECONDS;
    const until = Date.now() + seconds * 1000;
    rateLimitRef.current = until;
    setRateLimitUntilState(until);
    setRateSeconds(secondsUntil(until, Date.now()));
  };
  const paused = rateSeconds > 0;

  const resetFlow = useCallback(() => {
    generation.current += 1;
    const previous = requestRef.current;
    const attempt = attemptRef.current;
    setRequest(null);
    attemptRef.current = null;
    startRef.current = null;
    setStarting(false);
    submittingRef.current = false;
    setSubmitting(false);
    setWaitingFor(null);
    lastOpenedRef.current = null;
    setScanned(false);
    setCheckPhase(null);
    setCode("");
    setMessage("");
    setRejected(false);
    if (previous) {
      desktopCommands.desktopAuth({ action: "cancel", selector: previous.selector, secret: previous.secret }).catch(ignore);
    }
    if (attempt) desktopCommands.desktopAuth({ action: "cancel_code", attempt }).catch(ignore);
  }, []);

  const ensureRequest = useCallback((): Promise<AuthRequest | null> => {
    const current = requestRef.current;
    if (current && Date.parse(current.expiresAt) > Date.now()) return Promise.resolve(current);
    if (startRef.current) return startRef.current;
    const gen = generation.current;
    setStarting(true);
    setMessage("");
    const pending: Promise<AuthRequest | null> = desktopCommands
      .desktopAuth({ action: "start" })
      .then((reply) => {
        if (reply?.status === "rate_limited") {
          if (gen === generation.current) pause(reply.retryAfter);
          return null;
        }
        const next = requestOf((reply ?? {}) as unknown as Record<string, unknown>);
        if (!next) throw new Error("server_error");
        if (gen !== generation.current) {
          desktopCommands.desktopAuth({ action: "cancel", selector: next.selector, secret: next.secret }).catch(ignore);
          return null;
        }
        setRequest(next);
        return next;
      })
      .catch((reason) => {
        if (gen === generation.current) setMessage(authErrorText(reason));
        return null;
      })
      .finally(() => {
        if (startRef.current === pending) {
          startRef.current = null;
          setStarting(false);
        }
      });
    startRef.current = pending;
    return pending;
  }, []);

  // Each time the QR panel shows (also at first), it needs a live request.
  useEffect(() => {
    if (panel === "methods" && !successRef.current) ensureRequest();
  }, [panel, ensureRequest]);

  // Leaving the screen ends the flow quietly.
  useEffect(() => () => {
    generation.current += 1;
  }, []);

  useEffect(() => {
    setQr("");
    if (!request) return;
    let live = true;
    qrDataUrl(request.telegramUrl).then(
      (url) => {
        if (live) setQr(url);
      },
      () => {
        if (live) setMessage(QR_FAILED_TEXT);
      },
    );
    return () => {
      live = false;
    };
  }, [request]);

  useEffect(() => {
    if (!rateLimitUntil) return;
    const tick = () => {
      const left = secondsUntil(rateLimitRef.current, Date.now());
      setRateSeconds(left);
      if (left === 0) window.clearInterval(timer);
    };
    const timer = window.setInterval(tick, 1000);
    tick();
    return () => window.clearInterval(timer);
  }, [rateLimitUntil]);

  const beginSuccess = useCallback((profile: ProfileV2, kind: SuccessRecord["kind"]) => {
    const panelBox = panelRef.current?.getBoundingClientRect();
    const qrBox = qrRef.current?.getBoundingClientRect();
    const origin =
      panelBox && qrBox && qrBox.width > 0
        ? { x: qrBox.left + qrBox.width / 2 - panelBox.left, y: qrBox.top + qrBox.height / 2 - panelBox.top, width: qrBox.width }
        : null;
    inputRef.current?.blur();
    setMessage("");
    setCode("");
    const record: SuccessRecord = { profile, kind, start: performance.now(), origin };
    successRef.current = record;
    setSuccess(record);
  }, []);

  // Polling of the current request.
  useEffect(() => {
    const current = request;
    // Without a request nothing counts down, so the refresh button takes the QR's place.
    if (!current) {
      setQrEnd(0);
      return;
    }
    if (success) return;
    let ended = false;
    let running = false;
    let finished = false;
    let timer: number | undefined;
    const expires = Date.parse(current.expiresAt);
    const arrived = Date.now();
    let expiry: number | undefined;
    const expireNow = () => {
      window.clearTimeout(expiry);
      setQrEnd(0);
    };
    if (secondsUntil(expires, arrived) > 0) {
      setQrEnd(expires);
      expiry = window.setTimeout(expireNow, expires - arrived);
    } else {
      expireNow();
    }
    const schedule = (ms: number) => {
      window.clearTimeout(timer);
      timer = window.setTimeout(poll, ms);
    };
    async function poll() {
      if (ended || running || finished) return;
      window.clearTimeout(timer);
      running = true;
      try {
        const reply = await desktopCommands.desktopAuth({ action: "status", selector: current!.selector, secret: current!.secret });
        if (ended) return;
        const status = reply?.status;
        if (status === "authenticated" && reply.profile) {
          finished = true;
          if (lastOpenedRef.current === "website") {
            windowOperation("show")
              .catch(ignore)
              .then(() => windowOperation("setFocus"))
              .catch(ignore);
          }
          beginSuccess(reply.profile, "methods");
        } else if (status === "expired" || status === "revoked") {
          finished = true;
          setMessage(status === "revoked" ? authErrorText("revoked") : EXPIRED_QR_TEXT);
          setWaitingFor(null);
          expireNow();
        } else if (status === "rate_limited") {
          finished = true;
          pause(reply.retryAfter);
        } else if (status === "opened") {
          setScanned(true);
          if (!waitingRef.current) setWaitingFor("telegram");
          setMessage("");
        } else if (status === "pending") {
          setMessage("");
        } else {
          finished = true;
          setMessage(authErrorText(status));
          setWaitingFor(null);
        }
      } catch (reason) {
        if (ended) return;
        setMessage(authErrorText(reason));
      } finally {
        running = false;
      }
      if (!ended && !finished && Date.now() <= expires + 9000) {
        schedule(document.visibilityState === "hidden" ? 4500 : current!.pollAfterMs);
      }
    }
    schedule(Math.max(0, current.pollAfterMs - (Date.now() - arrived)));
    const wake = () => {
      if (document.visibilityState === "visible") poll();
    };
    window.addEventListener("focus", poll);
    document.addEventListener("visibilitychange", wake);
    return () => {
      ended = true;
      window.clearTimeout(timer);
      window.clearTimeout(expiry);
      window.removeEventListener("focus", poll);
      document.removeEventListener("visibilitychange", wake);
    };
  }, [request, success, beginSuccess]);

  // Hand-over and end of the success, on timers and whenever the page becomes visible.
  const handedOver = useRef(false);
  const finishedRef = useRef(false);
  useEffect(() => {
    if (!success) return;
    const handOverAt = reduced ? 150 : 2150;
    const endAt = reduced ? 350 : 2600;
    const check = () => {
      const elapsed = performance.now() - success.start;
      const handOver = () => {
        if (handedOver.current) return;
        handedOver.current = true;
        onReady(success.profile);
        setLeaving(true);
      };
      if (elapsed >= handOverAt) handOver();
      if (elapsed >= endAt && !finishedRef.current) {
        handOver();
        finishedRef.current = true;
        onFinished();
      }
    };
    const t1 = window.setTimeout(check, handOverAt);
    const t2 = window.setTimeout(check, endAt);
    const onVisible = () => {
      if (document.visibilityState === "visible") check();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.clearTimeout(t1);
      window.clearTimeout(t2);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [success, reduced, onReady, onFinished]);

  const openMethod = async (kind: Method) => {
    const gen = generation.current;
    const current = await ensureRequest();
    if (!current || gen !== generation.current) return;
    try {
      await desktopCommands.openExternalUrl(kind === "website" ? current.websiteUrl : current.telegramUrl);
      if (gen !== generation.current) return;
      lastOpenedRef.current = kind;
      setWaitingFor(kind);
    } catch {
      if (gen === generation.current) setMessage(OPEN_FAILED_TEXT);
    }
  };

  const switchPanel = () => {
    resetFlow();
    setPanel((p) => (p === "methods" ? "code" : "methods"));
  };

  const restartRequest = () => {
    resetFlow();
    ensureRequest();
  };

  const updateCaret = () => {
    const input = inputRef.current;
    if (input) setCaret(input.selectionStart ?? input.value.length);
  };

  const onCodeChange = (raw: string) => {
    const next = digitsOnly(raw);
    if (next !== code) {
      if (attemptRef.current) {
        desktopCommands.desktopAuth({ action: "cancel_code", attempt: attemptRef.current }).catch(ignore);
        attemptRef.current = null;
      }
      if (next.length > code.length) {
        setPulseIndex(next.length - 1);
        setPulseKey((k) => k + 1);
      }
      setCode(next);
      setRejected(false);
      setMessage("");
    }
    requestAnimationFrame(updateCaret);
  };

  const submitCode = async (event?: FormEvent) => {
    event?.preventDefault();
    if (code.length !== 6 || submittingRef.current || successRef.current || rateLimitRef.current > Date.now()) return;
    submittingRef.current = true;
    setSubmitting(true);
    setCheckPhase("press");
    setMessage("");
    setRejected(false);
    const toCheck = window.setTimeout(() => setCheckPhase((p) => (p ? "check" : p)), 100);
    const toSlow = window.setTimeout(() => setCheckPhase((p) => (p ? "slow" : p)), 2500);
    const gen = generation.current;
    const attempt = attemptRef.current ?? newCodeAttemptId();
    attemptRef.current = attempt;
    try {
      const reply = await desktopCommands.desktopAuth({ action: "code", code, attempt });
      if (gen !== generation.current) return;
      const status = reply?.status;
      if (status === "authenticated" && reply.profile) {
        beginSuccess(reply.profile, "code");
      } else if (status === "expired" || status === "revoked") {
        attemptRef.current = null;
        setCode("");
        setRejected(true);
        setNudgeKey((k) => k + 1);
        setMessage(REJECTED_CODE_TEXT);
      } else if (status === "rate_limited") {
        pause(reply.retryAfter);
      } else {
        attemptRef.current = null;
        setMessage(authErrorText(status));
      }
    } catch (reason) {
      // Dropped when the flow was reset meanwhile.
      if (gen === generation.current) setMessage(authErrorText(reason));
    } finally {
      window.clearTimeout(toCheck);
      window.clearTimeout(toSlow);
      if (gen === generation.current) {
        submittingRef.current = false;
        setSubmitting(false);
        setCheckPhase(null);
        requestAnimationFrame(() => inputRef.current?.focus());
      }
    }
  };

  const qrLive = qrEnd > 0 && !success;
  const showSeconds = qrEnd > 0 && !success;
  // The countdown stops with the success; a QR shown then stays for the success to wipe away.
  const showQr = Boolean(qr) && qrEnd > 0 && (!success || success.kind === "methods");
  const submitLabel =
    checkPhase === "slow" ? "Ожидаем ответа сервера…" : checkPhase === "check" ? "Проверяем код…" : "Войти в аккаунт";
  const canSubmit = code.length === 6 && !submitting && !paused && !success;
  const activeCell = Math.min(caret, 5);
  const transition = (duration: number) => ({ duration, ease: "easeOut" as const });

  return (
    <section
      className="access-shell"
      aria-label="Вход в ZILVO VPN"
      data-leaving={leaving}
      data-hidden={hidden}
      data-state={success ? "success" : panel}
      inert={leaving}
    >
      <img className="access-backdrop" src={accessBear} alt="" draggable={false} />
      <header className="access-titlebar">
        <div
          className="access-drag"
          onMouseDown={(e) => {
            if (e.button === 0) windowAction("startDragging");
          }}
        >
          <LogoTile />
          <span className="access-brand">
            ZILVO <span>VPN</span>
          </span>
        </div>
        <div className="access-window-actions">
          <button type="button" aria-label="Свернуть окно" onClick={() => windowAction("minimize")}>
            <Minus size={16} />
          </button>
          <button type="button" aria-label="Изменить размер окна" onClick={() => windowAction("toggleMaximize")}>
            <Square size={13} />
          </button>
          <button type="button" aria-label="Свернуть в трей" onClick={() => windowAction("hide")}>
            <X size={17} />
          </button>
        </div>
      </header>
      <div className="access-layout">
        <div className="access-content">
          <h1 className="access-heading">Вход в ZILVO</h1>
          <p className="access-lead">Войдите в свой аккаунт и продолжайте пользоваться ZILVO.</p>
          <div className="access-panel" ref={panelRef} data-success={success?.kind}>
            <div className="access-panel-body" inert={Boolean(success)}>
              <AnimatePresence mode="wait" initial={false}>
                {panel === "methods" ? (
                  <motion.div
                    key="methods"
                    className="access-methods"
                    initial={{ opacity: 0, y: 6 }}
                    animate={{ opacity: 1, y: 0 }}
                    exit={{ opacity: 0 }}
                    transition={transition(0.125)}
                  >
                    <div className="access-qr-row">
                      <div
                        className="access-qr"
                        ref={qrRef}
                        role="group"
                        aria-label="QR-код для входа в Telegram"
                        data-active={qrLive && Boolean(qr)}
                        data-scanned={scanned}
                      >
                        <QrCorners pulsing={qrLive && Boolean(qr) && !scanned && !reduced} />
                        {showQr ? (
                          <img className="access-qr-image" src={qr} alt="Отсканируйте QR-код камерой телефона" draggable={false} />
                        ) : !qrLive && !success ? (
                          <button type="button" className="access-qr-refresh" disabled={starting || paused} onClick={restartRequest}>
                            {starting ? <LoaderCircle size={18} className="access-spinner" /> : <RefreshCw size={18} />}
                            {starting ? "Готовим QR…" : "Обновить QR"}
                          </button>
                        ) : null}
                        <span className="access-qr-scan" />
                      </div>
                      <div className="access-guide">
                        <p className="access-guide-step">
                          <span>1</span>Наведите камеру на QR-код
                        </p>
                        <p className="access-guide-step">
                          <span>2</span>Подтвердите вход в Telegram
                        </p>
                        {showSeconds && <QrCountdown end={qrEnd} />}
                        {success?.kind === "methods" && <p className="access-guide-done">Вход подтверждён</p>}
                      </div>
                    </div>
                    <button
                      type="button"
                      className="access-primary"
                      disabled={starting || paused}
                      onClick={() => openMethod("telegram")}
                    >
                      <Send size={18} />
                      Войти через Telegram
                    </button>
                    <div className="access-divider">
                      <span>Другие способы входа</span>
                    </div>
                    <div className="access-shortcuts">
                      <button type="button" className="access-shortcut" disabled={paused} onClick={() => openMethod("website")}>
                        <Globe size={18} />
                        <span>
                          <b>Через сайт</b>
                          <small>В личном кабинете</small>
                        </span>
                      </button>
                      <button type="button" className="access-shortcut" onClick={switchPanel}>
                        <KeyRound size={18} />
                        <span>
                          <b>Код доступа</b>
                          <small>Одноразовый код</small>
                        </span>
                      </button>
                    </div>
                  </motion.div>
                ) : (
                  <motion.div
                    key="code"
                    className="access-code"
                    initial={{ opacity: 0, y: 6 }}
                    animate={{ opacity: 1, y: 0 }}
                    exit={{ opacity: 0 }}
                    transition={transition(0.17)}
                    onAnimationComplete={() => {
                      if (!successRef.current) inputRef.current?.focus();
                    }}
                  >
                    <div className="access-code-head">
                      <button type="button" className="access-back" aria-label="Вернуться к способам входа" onClick={switchPanel}>
                        <ArrowLeft size={18} />
                      </button>
                      <h2>Код доступа</h2>
                    </div>
                    <p className="access-code-lead">Введите одноразовый код из Telegram-бота или личного кабинета ZILVO.</p>
                    <form className="access-code-form" onSubmit={submitCode}>
                      <div className="access-digits" data-invalid={rejected} key={`digits-${nudgeKey}`}>
                        {Array.from({ length: 6 }, (_, i) => (
                          <span
                            key={i === pulseIndex ? `cell-${i}-${pulseKey}` : `cell-${i}`}
                            className="access-digit"
                            data-active={codeFocused && i === activeCell}
                            data-filled={i < code.length}
                            data-pulse={i === pulseIndex}
                          >
                            {code[i] ?? ""}
                          </span>
                        ))}
                        <input
                          ref={inputRef}
                          className="access-code-input"
                          value={code}
                          inputMode="numeric"
                          autoComplete="one-time-code"
                          spellCheck={false}
                          maxLength={32}
                          aria-label="Шестизначный код доступа"
                          disabled={submitting || Boolean(success)}
                          onChange={(e) => onCodeChange(e.target.value)}
                          onSelect={updateCaret}
                          onKeyUp={updateCaret}
                          onFocus={() => {
                            setCodeFocused(true);
                            updateCaret();
                          }}
                          onBlur={() => setCodeFocused(false)}
                        />
                      </div>
                      <button type="submit" className="access-primary" disabled={!canSubmit}>
                        {checkPhase === "check" || checkPhase === "slow" ? (
                          <LoaderCircle size={18} className="access-spinner" />
                        ) : (
                          <KeyRound size={18} />
                        )}
                        {submitLabel}
                      </button>
                    </form>
                    <div className="access-divider">
                      <span>Где взять код?</span>
                    </div>
                    <div className="access-shortcuts">
                      <button
                        type="button"
                        className="access-shortcut"
                        onClick={() => desktopCommands.openExternalUrl(externalLinks.telegram).catch(ignore)}
                      >
                        <Send size={18} />
                        <span>
                          <b>В Telegram-боте</b>
                        </span>
                      </button>
                      <button
                        type="button"
                        className="access-shortcut"
                        onClick={() => desktopCommands.openExternalUrl(accountApplicationsLink).catch(ignore)}
                      >
                        <MonitorSmartphone size={18} />
                        <span>
                          <b>В личном кабинете</b>
                        </span>
                      </button>
                    </div>
                  </motion.div>
                )}
              </AnimatePresence>
            </div>
            {success ? (
              <AccessSuccess record={success} reduced={reduced} hidden={hidden} />
            ) : paused || message ? (
              <div className="access-feedback" role="alert" data-kind="error">
                <LiveText text={paused ? `Попробуйте снова через ${rateSeconds} сек.` : message} />
                {message === DEVICE_LIMIT_TEXT && (
                  <button
                    type="button"
                    className="access-feedback-action"
                    onClick={() => desktopCommands.openExternalUrl(externalLinks.devices).catch(ignore)}
                  >
                    Устройства
                  </button>
                )}
              </div>
            ) : waitingFor ? (
              <div className="access-feedback" role="status" data-kind="waiting">
                <LoaderCircle size={15} className="access-spinner" />
                <span>
                  {scanned
                    ? "Подтвердите вход в Telegram"
                    : waitingFor === "website"
                      ? "Ожидаем подтверждения на сайте…"
                      : "Ожидаем подтверждения в Telegram…"}
                </span>
                <button type="button" className="access-feedback-action" onClick={restartRequest}>
                  Отменить
                </button>
              </div>
            ) : null}
          </div>
        </div>
      </div>
    </section>
  );
}

/**
 * "QR действует ещё m:ss", recomputed every second and written straight into its line: no
 * part of the screen renders again for it. A hidden page shows nothing: the count stops and is
 * recomputed once the page is visible.
 */
function QrCountdown({ end }: { end: number }) {
  const line = useRef<HTMLParagraphElement>(null);
  useLayoutEffect(() => {
    let timer: number | undefined;
    const show = () => {
      if (line.current) replaceText(line.current, `QR действует ещё ${qrCountdown(secondsUntil(end, Date.now()))}`);
    };
    const count = () => {
      window.clearInterval(timer);
      show();
      timer = document.visibilityState === "hidden" ? undefined : window.setInterval(show, 1000);
    };
    count();
    document.addEventListener("visibilitychange", count);
    return () => {
      window.clearInterval(timer);
      document.removeEventListener("visibilitychange", count);
    };
  }, [end]);
  return <p ref={line} className="access-guide-timer" />;
}

/** The QR frame's four corner marks; a pulse step redraws only these, not the whole screen. */
function QrCorners({ pulsing }: { pulsing: boolean }) {
  const corners = useRef<(HTMLSpanElement | null)[]>([]);
  const pulse = useCallback((level: number | null) => {
    const opacity = level === null ? "" : String(0.63 + 0.37 * level);
    for (const corner of corners.current) if (corner) corner.style.opacity = opacity;
  }, []);
  useSteppedPulse(3500, 3, 0, pulsing, pulse);
  return (
    <>
      {(["tl", "tr", "bl", "br"] as const).map((corner, i) => (
        <span
          key={corner}
          ref={(span) => {
            corners.current[i] = span;
          }}
          className="access-qr-corner"
          data-corner={corner}
        />
      ))}
    </>
  );
}
