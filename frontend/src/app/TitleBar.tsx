import type { MouseEvent } from "react";
import type { WindowControls } from "../runtime/windowControls";
import { CloseIcon, MaximiseIcon, MinimiseIcon, RestoreIcon } from "./Icons";
import { useMaximised } from "./useMaximised";

interface Props {
  title: string;
  notice: string | null;
  controls: WindowControls | null;
  onDragStart: (event: MouseEvent<HTMLElement>) => void;
}

export function TitleBar({ title, notice, controls, onDragStart }: Props) {
  return (
    <header className="titlebar" data-testid="titlebar" onMouseDown={onDragStart}>
      <h1 className="titlebar-title">{title}</h1>
      {notice !== null && (
        <p className="titlebar-notice" role="status">
          {notice}
        </p>
      )}
      {controls && <WindowButtons controls={controls} />}
    </header>
  );
}

function WindowButtons({ controls }: { controls: WindowControls }) {
  const maximised = useMaximised(controls);
  return (
    <div className="window-buttons" role="group" aria-label="窗口">
      <button type="button" className="window-button" aria-label="最小化" title="最小化" onClick={controls.minimise}>
        <MinimiseIcon />
      </button>
      <button
        type="button"
        className="window-button"
        aria-label={maximised ? "还原" : "最大化"}
        title={maximised ? "还原" : "最大化"}
        onClick={controls.toggleMaximise}
      >
        {maximised ? <RestoreIcon /> : <MaximiseIcon />}
      </button>
      <button type="button" className="window-button window-close" aria-label="关闭" title="关闭" onClick={controls.close}>
        <CloseIcon />
      </button>
    </div>
  );
}
