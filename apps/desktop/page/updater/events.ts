// The two page events between the Settings screen and the update prompt, on the window object.
export const checkRequestEvent = "brisel:check-updates";
export const checkResultEvent = "brisel:update-checked";

export interface UpdateChecked {
  // The offered version, or null when nothing is offered or the check failed.
  version: string | null;
  // The failure text, or null after a successful check.
  error: string | null;
}

export function requestUpdateCheck(): void {
  window.dispatchEvent(new Event(checkRequestEvent));
}

export function announceUpdateChecked(detail: UpdateChecked): void {
  window.dispatchEvent(new CustomEvent<UpdateChecked>(checkResultEvent, { detail }));
}
