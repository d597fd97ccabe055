// Small line icons, drawn in the current text colour.
const common = {width: 14, height: 14, viewBox: "0 0 16 16", fill: "none", stroke: "currentColor", strokeWidth: 1.5,
  strokeLinecap: "round" as const, strokeLinejoin: "round" as const, "aria-hidden": true};

export const Mark = () => (
  <svg {...common} width={18} height={18} className="mark">
    <path d="M3 13 L8 3 L13 13 Z" />
    <path d="M6 10 H10" />
  </svg>
);
export const ShellIcon = () => (
  <svg {...common}>
    <path d="M3 4 L7 8 L3 12" />
    <path d="M8 12 H13" />
  </svg>
);
export const BranchIcon = () => (
  <svg {...common}>
    <circle cx="4" cy="3.5" r="1.5" />
    <circle cx="4" cy="12.5" r="1.5" />
    <circle cx="12" cy="5" r="1.5" />
    <path d="M4 5 V11 M12 6.5 C12 9 4 8 4 11" />
  </svg>
);
export const AgentIcon = () => (
  <svg {...common}>
    <rect x="3" y="5" width="10" height="8" rx="2" />
    <path d="M8 2 V5 M6 9 H6.01 M10 9 H10.01" />
  </svg>
);
export const SidebarIcon = () => (
  <svg {...common}>
    <rect x="2" y="3" width="12" height="10" rx="1.5" />
    <path d="M6 3 V13" />
  </svg>
);
export const PlusIcon = () => (
  <svg {...common}>
    <path d="M8 3 V13 M3 8 H13" />
  </svg>
);
export const ChevronIcon = () => (
  <svg {...common}>
    <path d="M4 6 L8 10 L12 6" />
  </svg>
);
export const CloseIcon = () => (
  <svg {...common}>
    <path d="M4 4 L12 12 M12 4 L4 12" />
  </svg>
);
export const StarIcon = ({on}: {on: boolean}) => (
  <svg {...common} fill={on ? "currentColor" : "none"}>
    <path d="M8 2 L9.8 6 L14 6.4 L10.8 9.2 L11.8 13.5 L8 11.2 L4.2 13.5 L5.2 9.2 L2 6.4 L6.2 6 Z" />
  </svg>
);
