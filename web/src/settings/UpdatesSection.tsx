import { Download, RefreshCw, ShieldCheck } from "lucide-react";
import { pageAppVersion } from "../bridge/constants";
import type { UpdateInfo } from "../types";
import { isSha256 } from "./settingsModel";

export type UpdateAction = "idle" | "checking" | "checkFailed" | "installing" | "installFailed";

export function updateView(action: UpdateAction, reply: UpdateInfo | null) {
  const found = reply?.status === "ok" && reply.updateRequired === true;
  const installable = found && Boolean(reply?.downloadUrl) && isSha256(reply?.sha256);
  const checkFailed = action === "checkFailed" || reply?.status === "unavailable";
  const busy = action === "checking" || action === "installing";
  let headline: string;
  let line: string;
  if (action === "installing") {
    headline = "Готовим обновление";
    line = "Скачиваем и проверяем файл. После установки приложение перезапустится.";
  } else if (action === "installFailed") {
    headline = "Обновление не установилось";
    line = "Попробуйте ещё раз. При повторной ошибке скачайте установщик с сайта ZILVO.";
  } else if (action === "checking") {
    headline = "Проверяем обновления…";
    line = "Можно продолжать пользоваться VPN.";
  } else if (checkFailed) {
    headline = "Не удалось проверить обновления";
    line = "Проверьте соединение и попробуйте ещё раз.";
  } else if (found && installable) {
    headline = "Вышла новая версия";
    line = "Ваш профиль и настройки сохранятся.";
  } else if (found) {
    headline = "Вышла новая версия";
    line = "Установщик пока недоступен. Попробуйте проверить позже.";
  } else if (reply?.status === "ok") {
    headline = "У вас свежая версия";
    line = "Обновлений сейчас нет.";
  } else {
    headline = "Обновления ZILVO VPN";
    line = "Проверьте, вышла ли новая версия.";
  }
  const available = found && reply?.availableVersion ? `v${reply.availableVersion}` : reply?.status === "ok" ? "Актуально" : "—";
  return { found, installable, busy, headline, line, available };
}

interface Props {
  action: UpdateAction;
  reply: UpdateInfo | null;
  onCheck: () => void;
  onInstall: () => void;
}

export function UpdatesSection({ action, reply, onCheck, onInstall }: Props) {
  const view = updateView(action, reply);
  return (
    <div className="zilvo-update-center">
      <div className="zilvo-update-hero" aria-live="polite">
        <span className="zilvo-update-emblem">
          <Download size={34} />
        </span>
        <div>
          <h2>{view.headline}</h2>
          <p>{view.line}</p>
        </div>
      </div>
      <div className="zilvo-update-actions">
        <span className="zilvo-update-caption">
          <ShieldCheck size={15} />
          {view.installable ? "Проверим файл перед установкой" : "Проверка не разрывает VPN"}
        </span>
        <div className="zilvo-update-buttons">
          <button type="button" className="zilvo-update-check" disabled={view.busy} onClick={onCheck}>
            <RefreshCw size={15} className={action === "checking" ? "zilvo-update-spin" : undefined} />
            {action === "checking" ? "Проверяем…" : "Проверить обновления"}
          </button>
          {view.installable && (
            <button type="button" className="zilvo-update-install" disabled={view.busy} onClick={onInstall}>
              <Download size={15} />
              {action === "installing" ? "Устанавливаем…" : "Установить обновление"}
            </button>
          )}
        </div>
      </div>
      <div className="zilvo-update-versions">
        <div className="zilvo-update-version">
          <span>Установлено</span>
          <strong>v{pageAppVersion}</strong>
        </div>
        <div className="zilvo-update-version" data-available={view.found}>
          <span>Доступно</span>
          <strong>{view.available}</strong>
        </div>
      </div>
      {view.found && reply?.changelog ? (
        <div className="zilvo-update-notes">
          <strong>Что изменилось</strong>
          <p>{reply.changelog}</p>
        </div>
      ) : null}
    </div>
  );
}
