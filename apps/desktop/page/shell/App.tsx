import { QueryClientProvider } from "@tanstack/react-query";
import { BrowserRouter } from "react-router";
import { AppRoot } from "../root/AppRoot";
import { ThemeProvider } from "../theme/ThemeProvider";
import { queryClient } from "./queryClient";

export function App() {
  return (
    <QueryClientProvider client={queryClient}>
      <BrowserRouter>
        <ThemeProvider>
          <AppRoot />
        </ThemeProvider>
      </BrowserRouter>
    </QueryClientProvider>
  );
}
