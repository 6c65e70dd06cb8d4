// Line icons drawn on a 20 × 20 grid; they inherit the text colour.
import type { ReactNode } from "react";
import type { ViewId } from "./views";

function Icon({ children }: { children: ReactNode }) {
  return (
    <svg className="icon" viewBox="0 0 20 20" width="20" height="20" aria-hidden="true" focusable="false">
      <g fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round">
        {children}
      </g>
    </svg>
  );
}

const VIEW_ICONS: Record<ViewId, ReactNode> = {
  today: (
    <>
      <circle cx="10" cy="10" r="3.4" />
      <path d="M10 2.5v1.6M10 15.9v1.6M2.5 10h1.6M15.9 10h1.6M4.7 4.7l1.1 1.1M14.2 14.2l1.1 1.1M4.7 15.3l1.1-1.1M14.2 5.8l1.1-1.1" />
    </>
  ),
  chat: <path d="M4 4.5h12a1.5 1.5 0 0 1 1.5 1.5v7a1.5 1.5 0 0 1-1.5 1.5H9l-3.5 2.8V14.5H4A1.5 1.5 0 0 1 2.5 13V6A1.5 1.5 0 0 1 4 4.5z" />,
  calendar: (
    <>
      <rect x="3" y="4" width="14" height="13" rx="2" />
      <path d="M3 8h14M7 2.5v3M13 2.5v3M6.5 11.5h1.5M10 11.5h1.5M6.5 14h1.5" />
    </>
  ),
  review: <path d="M3 16.5h14M5.5 13.5v-4M10 13.5V5.5M14.5 13.5v-6.5" />,
  settings: (
    <>
      <circle cx="10" cy="10" r="2.6" />
      <path d="M10 2.8l1.3 1.9 2.3-.4.4 2.3 1.9 1.3-1.1 2.1 1.1 2.1-1.9 1.3-.4 2.3-2.3-.4L10 17.2l-1.3-1.9-2.3.4-.4-2.3-1.9-1.3 1.1-2.1-1.1-2.1 1.9-1.3.4-2.3 2.3.4z" />
    </>
  ),
};

export function ViewIcon({ view }: { view: ViewId }) {
  return <Icon>{VIEW_ICONS[view]}</Icon>;
}

export function MinimiseIcon() {
  return (
    <Icon>
      <path d="M5 10.5h10" />
    </Icon>
  );
}

export function MaximiseIcon() {
  return (
    <Icon>
      <rect x="5" y="5" width="10" height="10" rx="1.2" />
    </Icon>
  );
}

export function RestoreIcon() {
  return (
    <Icon>
      <rect x="5" y="7.5" width="7.5" height="7.5" rx="1.2" />
      <path d="M7.5 5h6.3A1.2 1.2 0 0 1 15 6.2v6.3" />
    </Icon>
  );
}

export function CloseIcon() {
  return (
    <Icon>
      <path d="M5.5 5.5l9 9M14.5 5.5l-9 9" />
    </Icon>
  );
}

export function QuickIcon() {
  return (
    <Icon>
      <path d="M11 2.5L5 11h4.5L9 17.5l6-8.5h-4.5z" />
    </Icon>
  );
}
