import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    restoreMocks: true,
    // No unit test is about time (fake timers drive those that are); on two busy cores a jsdom
    // render with its hooks can take far longer than the defaults of 5 and 10 s.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
