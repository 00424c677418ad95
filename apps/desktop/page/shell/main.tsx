import { createRoot } from "react-dom/client";
import { App } from "./App";
import { startQueryClient } from "./queryClient";
import "./styles.css";

const themeModeKey = "brisel-theme-mode";

// The first start shows the dark theme.
if (!localStorage.getItem(themeModeKey)) localStorage.setItem(themeModeKey, "dark");

startQueryClient();

createRoot(document.getElementById("root")!).render(<App />);
