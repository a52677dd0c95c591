import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { StartupSplash } from "../../src/frame/StartupSplash";
import { LogoTile } from "../../src/frame/logo";

// An SVG shown as an image costs the web process a document and an XML parser of its own.
describe("logo tile", () => {
  it("is drawn inline, not as an image", () => {
    const { container } = render(<StartupSplash />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelectorAll("svg.zilvo-logo-tile")).toHaveLength(1);
  });

  it("paints each tile from gradients of its own", () => {
    const { container } = render(
      <>
        <LogoTile />
        <LogoTile className="zilvo-frame-logo" />
      </>,
    );
    const tiles = [...container.querySelectorAll("svg.zilvo-logo-tile")];
    expect(tiles).toHaveLength(2);
    expect(tiles[1].classList.contains("zilvo-frame-logo")).toBe(true);
    const ids = tiles.map((tile) => [...tile.querySelectorAll("linearGradient")].map((g) => g.id));
    expect(new Set(ids.flat()).size).toBe(6);
    tiles.forEach((tile, index) => {
      const used = [...tile.querySelectorAll("[fill]")]
        .map((e) => e.getAttribute("fill")!)
        .filter((fill) => fill.startsWith("url(#"));
      expect(used).toHaveLength(3);
      for (const fill of used) expect(ids[index]).toContain(fill.slice(5, -1));
    });
  });
});
