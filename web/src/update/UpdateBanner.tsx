import { Download, LoaderCircle, X } from "lucide-react";
import { motion } from "motion/react";
import type { UpdateInfo } from "../types";

interface Props {
  info: UpdateInfo;
  installing: boolean;
  onDismiss: (reason: "later" | "version") => void;
  onInstall: () => void;
}

export function UpdateBanner({ info, installing, onDismiss, onInstall }: Props) {
  const canInstall = Boolean(info.downloadUrl && info.sha256);
  return (
    <motion.aside
      className="update-banner"
      role="status"
      initial={{ opacity: 0, y: -12, scale: 0.98 }}
      animate={{ opacity: 1, y: 0, scale: 1 }}
      transition={{ duration: 0.22, ease: [0.22, 1, 0.36, 1] }}
    >
      <span className="update-banner-icon">
        <Download size={20} />
      </span>
      <div className="update-banner-copy">
        <strong>Доступна версия {info.availableVersion || "новая версия"}</strong>
        <span>{info.changelog || "Рекомендуем обновить клиент до актуальной версии."}</span>
      </div>
      {canInstall ? (
        <button type="button" className="update-banner-primary" disabled={installing} onClick={onInstall}>
          {installing && <LoaderCircle size={14} className="update-banner-spin" />}
          {installing ? "Обновляем…" : "Обновить"}
        </button>
      ) : (
        <span />
      )}
      {!info.mandatory ? (
        <>
          <button type="button" className="update-banner-soft" disabled={installing} onClick={() => onDismiss("later")}>
            Позже
          </button>
          <button
            type="button"
            className="update-banner-close"
            title="Не показывать для этой версии"
            aria-label="Не показывать для этой версии"
            onClick={() => onDismiss("version")}
          >
            <X size={16} />
          </button>
        </>
      ) : null}
    </motion.aside>
  );
}

export function UpdateCheckingChip() {
  return (
    <div className="update-checking-chip" role="status">
      <LoaderCircle size={14} className="update-banner-spin" />
      Проверяем обновления
    </div>
  );
}
