import { ArrowUpRight, Globe, Headphones, MessageCircle, RefreshCw, ShieldCheck, type LucideIcon } from "lucide-react";
import { useCallback, useRef, useState } from "react";
import letterImage from "../assets/zilvo-letter.png";
import mascotImage from "../assets/mascot.png";
import { desktopCommands } from "../bridge/commands";
import { pageAppVersion } from "../bridge/constants";
import { externalLinks, openExternal } from "../bridge/links";
import { LOG_PREFIX } from "../bridge/shell";
import { usePrefersReducedMotion } from "../frame/useReducedMotion";
import { useSteppedPulse } from "../frame/useSteppedPulse";
import type { UpdateInfo } from "../types";

const links: { title: string; line: string; icon: LucideIcon; href: string }[] = [
  { title: "Telegram", line: "Новости и советы", icon: MessageCircle, href: externalLinks.telegram },
  { title: "Поддержка", line: "Поможем разобраться", icon: Headphones, href: externalLinks.support },
  { title: "Сайт ZILVO", line: "Личный кабинет", icon: Globe, href: externalLinks.account },
];

export const isInstallable = (reply: UpdateInfo | null) =>
  reply?.updateRequired === true && Boolean(reply.downloadUrl) && Boolean(reply.sha256);

export function aboutCheckMessage(reply: UpdateInfo): string {
  if (reply.status === "unavailable") return "Не удалось проверить обновления. Попробуйте позже.";
  if (reply.updateRequired === true) {
    const version = (reply.availableVersion ?? "").trim();
    return version ? `Доступна версия ${version}.` : "Доступна новая версия.";
  }
  return "У вас последняя версия.";
}

export function AboutScreen() {
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [reply, setReply] = useState<UpdateInfo | null>(null);
  const [message, setMessage] = useState("");
  const checkingRef = useRef(false);
  const installingRef = useRef(false);

  const check = async () => {
    if (checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    setMessage("");
    try {
      const info = await desktopCommands.updateCheck();
      setReply(info);
      setMessage(aboutCheckMessage(info));
    } catch (error) {
      console.warn(`${LOG_PREFIX}update check failed`, error);
      setMessage("Не удалось проверить обновления. Попробуйте позже.");
    } finally {
      checkingRef.current = false;
      setChecking(false);
    }
  };

  const install = async () => {
    if (installingRef.current) return;
    installingRef.current = true;
    setInstalling(true);
    try {
      await desktopCommands.updateInstall();
    } catch (error) {
      console.warn(`${LOG_PREFIX}update install failed`, error);
      setMessage("Не удалось установить обновление. Попробуйте позже.");
      installingRef.current = false;
      setInstalling(false);
    }
  };

  const label = installing
    ? "Устанавливаем…"
    : checking
      ? "Проверяем…"
      : reply?.updateRequired === true
        ? "Установить обновление"
        : "Проверить обновления";

  return (
    <div className="zilvo-about-scene">
      <section className="zilvo-about-intro">
        <div className="zilvo-about-copy">
          <span className="zilvo-about-kicker">ZILVO VPN · ДЛЯ КОМПЬЮТЕРА</span>
          <h1>
            Интернет.
            <em>Как и должно быть.</em>
          </h1>
          <p>Подключайтесь в один клик. Серверы, подписка и устройства — всегда рядом.</p>
          <span className="zilvo-about-proof">
            <ShieldCheck size={14} />
            Ваше подключение под вашим контролем
          </span>
        </div>
        <div className="zilvo-about-art" aria-hidden="true">
          <FloatingArt />
        </div>
      </section>
      <div className="zilvo-about-links">
        {links.map(({ title, line, icon: Icon, href }) => (
          <button key={title} type="button" className="zilvo-about-link" onClick={() => openExternal(href).catch(() => undefined)}>
            <span className="zilvo-about-link-icon">
              <Icon size={22} />
            </span>
            <strong>{title}</strong>
            <small>{line}</small>
            <ArrowUpRight className="zilvo-about-link-arrow" size={18} />
          </button>
        ))}
      </div>
      <footer className="zilvo-about-footer">
        <span className="zilvo-about-footer-logo">Z</span>
        <div className="zilvo-about-footer-copy">
          <strong>ZILVO VPN</strong>
          <small>Версия {pageAppVersion}</small>
        </div>
        <span className="zilvo-about-status" role="status">
          <span className="zilvo-about-status-dot" />
          {message || "Приложение готово к работе"}
        </span>
        <button
          type="button"
          className="zilvo-about-update"
          disabled={checking || installing}
          onClick={() => (isInstallable(reply) ? install() : check())}
        >
          <RefreshCw size={15} />
          {label}
        </button>
      </footer>
    </div>
  );
}

/** Floats a picture 6 px up at `level`, turning it from `turnFrom` to -5 degrees on the way. */
function floatTo(picture: HTMLImageElement | null, level: number | null, turnFrom: number) {
  if (!picture) return;
  picture.style.translate = level === null ? "" : `0 ${-6 * level}px`;
  picture.style.rotate = level === null ? "" : `${turnFrom + (-5 - turnFrom) * level}deg`;
}

/** The two pictures float 6 px up with a turn of their own at the middle of each cycle. */
function FloatingArt() {
  const reduced = usePrefersReducedMotion();
  const letter = useRef<HTMLImageElement>(null);
  const mascot = useRef<HTMLImageElement>(null);
  const floatLetter = useCallback((level: number | null) => floatTo(letter.current, level, -8), []);
  const floatMascot = useCallback((level: number | null) => floatTo(mascot.current, level, 0), []);
  useSteppedPulse(7000, 4, 0, !reduced, floatLetter);
  useSteppedPulse(6200, 4, 1700, !reduced, floatMascot);
  return (
    <>
      <img ref={letter} className="zilvo-about-letter" src={letterImage} alt="" draggable={false} />
      <img ref={mascot} className="zilvo-about-mascot" src={mascotImage} alt="" draggable={false} />
    </>
  );
}
