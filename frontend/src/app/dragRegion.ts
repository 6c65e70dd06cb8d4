// Headers move the frameless window. A press on a control inside them must
// still reach that control, so only presses on the bare surface start a drag.

const INTERACTIVE = 'button, a, input, textarea, select, label, [role="button"], [contenteditable=""], [contenteditable="true"], [data-no-drag]';

export function startsWindowDrag(event: Pick<MouseEvent, "button" | "target">, region: Element): boolean {
  if (event.button !== 0 || !(event.target instanceof Element)) {
    return false;
  }
  const control = event.target.closest(INTERACTIVE);
  return control === null || !region.contains(control);
}
