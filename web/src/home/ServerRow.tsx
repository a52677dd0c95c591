import { Check, ChevronRight } from "lucide-react";
import { memo } from "react";
import { flagImages } from "./flags";
import { flagGlyph } from "./servers";

interface Props {
  code: string;
  country: string;
  disabled: boolean;
  latency: number | null;
  onSelect: (code: string) => void;
  selected: boolean;
  title: string;
}

export function FlagCell({ country }: { country: string }) {
  const image = flagImages[country];
  return (
    <span className="zilvo-home-flag" data-country={country}>
      {image ? <img src={image} alt="" draggable={false} /> : <span className="zilvo-home-flag-glyph">{flagGlyph(country)}</span>}
    </span>
  );
}

export const ServerRow = memo(function ServerRow({ code, country, disabled, latency, onSelect, selected, title }: Props) {
  const measured = typeof latency === "number";
  return (
    <button
      type="button"
      className="zilvo-home-server-row"
      aria-pressed={selected}
      data-country={country}
      disabled={disabled}
      title={title}
      onClick={() => onSelect(code)}
    >
      <FlagCell country={country} />
      <span className="zilvo-home-server-name">{title}</span>
      <span className="zilvo-home-server-ping" title={measured ? "Время TCP-подключения к серверу" : "Задержка ещё не измерена"}>
        {measured ? `${latency} мс` : "—"}
      </span>
      <span className="zilvo-home-server-end">{selected ? <Check size={16} /> : <ChevronRight size={16} />}</span>
    </button>
  );
});
