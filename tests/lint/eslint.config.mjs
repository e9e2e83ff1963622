// The rules eslint checks the page's and the bridge's scripts with: its
// recommended set (undefined and unused names, unreachable code, duplicate
// keys and cases, assignments in conditions), strict equality, and no
// suppression comment that no longer suppresses anything.
import js from "@eslint/js";
import globals from "globals";

export default [
    js.configs.recommended,
    {
        files: ["**/*.js"],
        languageOptions: {
            ecmaVersion: 2022,
            // Each is a classic script the page or WebKit loads, not a module.
            sourceType: "script",
            globals: { ...globals.browser },
        },
        linterOptions: { reportUnusedDisableDirectives: "error" },
        rules: {
            eqeqeq: "error",
            "no-var": "error",
            "prefer-const": "error",
        },
    },
];
