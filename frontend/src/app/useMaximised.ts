import { useEffect, useState } from "react";
import type { WindowControls } from "../runtime/windowControls";

/** Whether the window is maximised, asked again on every resize. */
export function useMaximised(controls: WindowControls | null): boolean {
  const [maximised, setMaximised] = useState(() => controls?.isMaximised() ?? false);
  useEffect(() => {
    if (!controls) {
      return;
    }
    const update = () => setMaximised(controls.isMaximised());
    update();
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, [controls]);
  return maximised;
}
