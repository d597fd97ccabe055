import {openLink} from "../../host/links";
import {linkify} from "./text";

// Plain text with its web addresses as links; a click opens the link and goes no further.
export function LinkedText({text}: {text: string}) {
  return (
    <>
      {linkify(text).map((p, i) =>
        p.href ? (
          <a
            key={i}
            href={p.href}
            onClick={(e) => {
              e.preventDefault();
              e.stopPropagation();
              openLink(p.href!);
            }}
          >
            {p.text}
          </a>
        ) : (
          p.text
        ),
      )}
    </>
  );
}
