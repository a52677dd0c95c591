import { errorText } from "../bridge/shell";

const texts: Record<string, string> = {
  network_error: "Нет соединения. Проверьте интернет и попробуйте снова.",
  device_limit: "Достигнут лимит устройств. Освободите место в личном кабинете.",
  storage_error: "Не удалось сохранить вход. Проверьте, доступно ли хранилище паролей системы.",
  access_denied: "Вход для этого устройства недоступен. Проверьте устройства в личном кабинете.",
  revoked: "Вход отменён. Создайте новый запрос.",
};

export const GENERIC_AUTH_ERROR = "Сервис входа временно недоступен. Попробуйте ещё раз.";

export function authErrorText(word: unknown): string {
  const key = typeof word === "string" ? word : errorText(word);
  return Object.hasOwn(texts, key) ? texts[key] : GENERIC_AUTH_ERROR;
}

export const DEVICE_LIMIT_TEXT = texts.device_limit;
export const EXPIRED_QR_TEXT = "Срок действия QR истёк. Обновите код.";
export const REJECTED_CODE_TEXT = "Код недействителен или истёк. Получите новый код.";
export const QR_FAILED_TEXT = "Не удалось показать QR. Воспользуйтесь кнопкой Telegram.";
export const OPEN_FAILED_TEXT = "Не удалось открыть ссылку. Попробуйте ещё раз.";

/** 32 random bytes as unpadded URL-safe Base64: 43 characters. */
export function newCodeAttemptId(random: Crypto = crypto): string {
  const bytes = random.getRandomValues(new Uint8Array(32));
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export const digitsOnly = (text: string) => text.replace(/\D/g, "").slice(0, 6);

export function secondsUntil(target: number, now: number): number {
  return Math.max(0, Math.ceil((target - now) / 1000));
}

export function qrCountdown(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, "0")}`;
}

export interface AuthRequest {
  selector: string;
  secret: string;
  telegramUrl: string;
  websiteUrl: string;
  expiresAt: string;
  pollAfterMs: number;
}

/** The six request members of a "start" answer, or null when any is missing or empty. */
export function requestOf(reply: Record<string, unknown>): AuthRequest | null {
  const keys = ["selector", "secret", "telegramUrl", "websiteUrl", "expiresAt", "pollAfterMs"] as const;
  for (const key of keys) {
    const v = reply[key];
    if (v === undefined || v === null || v === "") return null;
  }
  return {
    selector: String(reply.selector),
    secret: String(reply.secret),
    telegramUrl: String(reply.telegramUrl),
    websiteUrl: String(reply.websiteUrl),
    expiresAt: String(reply.expiresAt),
    pollAfterMs: Number(reply.pollAfterMs),
  };
}

export function successHeading(kind: "code" | "methods", displayName: string | null | undefined): string {
  if (kind === "code") return "Вход подтверждён!";
  const name = (displayName ?? "").trim();
  return name ? `С возвращением, ${name}!` : "Добро пожаловать в ZILVO";
}
