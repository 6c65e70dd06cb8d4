// Small pieces the daily views share: a clock that moves on, the display zone,
// and the profile's nickname and learned summary.

import { useEffect, useState } from "react";
import { displayZone, pageStorage } from "../../app/displayZone";
import { isObject } from "../../records/guards";
import { KV, type RecordStore } from "../../records/types";

/** The current time, renewed every half minute so relative times stay true. */
export function useNow(everyMs = 30_000): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(new Date()), everyMs);
    return () => window.clearInterval(timer);
  }, [everyMs]);
  return now;
}

export function useZone(): string {
  return displayZone(pageStorage(window));
}

export interface ProfileFacts {
  nickname?: string;
  learned?: string;
}

/** What the profile says about the user; read again whenever records change. */
export function useProfileFacts(store: RecordStore): ProfileFacts {
  const [facts, setFacts] = useState<ProfileFacts>({});
  useEffect(() => {
    let live = true;
    const read = () =>
      store.get("kv", KV.profile).then(
        (value) => {
          if (!live) return;
          const nickname = isObject(value) && typeof value.nickname === "string" && value.nickname !== "" ? value.nickname : undefined;
          const learned = isObject(value) && isObject(value.learned) && typeof value.learned.summary === "string" ? value.learned.summary : undefined;
          setFacts({ nickname, learned });
        },
        () => {},
      );
    void read();
    const off = store.onChange(() => void read());
    return () => {
      live = false;
      off();
    };
  }, [store]);
  return facts;
}
