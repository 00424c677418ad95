import { createRoot } from "react-dom/client";
import { installTheme } from "../theme/css";
import { themeModeKey } from "../theme/ThemeProvider";
import { App } from "./App";
import { startQueryClient } from "./queryClient";
import "./styles.css";
import "../theme/primitives.css";

installTheme();

// The first start shows the dark theme.
try {
  if (!localStorage.getItem(themeModeKey)) localStorage.setItem(themeModeKey, "dark");
} catch {
  // Without storage the theme falls back to light.
}

startQueryClient();

createRoot(document.getElementById("root")!).render(<App />);
