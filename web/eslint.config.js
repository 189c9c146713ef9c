// Lint rules for the console: the recommended JavaScript and TypeScript sets,
// and the hook rule that catches a hook called conditionally or in a loop
// (Preact's hooks are matched by call order, as React's are).
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "public/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      // exhaustive-deps stays off: the console's mount-only and per-device effects
      // list their triggers on purpose, and the rule would have them re-run.
      // Unused names are faults, except the deliberate `_` of a skipped argument.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
);
