// The weekly review: one week at a time, from the current one back. Counts,
// rates and suggestions come from the review module; the view lays them out
// and can hand the week to the agent as a ready-made request.

import { useMemo, useState } from "react";
import { todayIn } from "../../app/displayZone";
import type { StartState } from "../../records/settings";
import type { RecordStore } from "../../records/types";
import { calendarItems, WEEKDAY_NAMES } from "../../today/items";
import { weekdayOf } from "../../plan/save";
import { adjustmentRequest, isCurrentWeek, minutesText, pct, reviewWeek, weekLabel, weekReview, type Rate, type Tone } from "../../today/review";
import { streak } from "../../today/today";
import { useNow, useProfileFacts, useZone } from "../today/hooks";
import "../../styles/review.css";

export interface ReviewViewProps {
  data: StartState;
  store: RecordStore;
  onAsk: (text: string) => void;
}

const TONE_LABEL: Record<Tone, string> = { info: "提示", warn: "留意", good: "不错" };

export function ReviewView({ data, store, onAsk }: ReviewViewProps) {
  const now = useNow(60_000);
  const zone = useZone();
  const { learned } = useProfileFacts(store);
  // Last week first: the current one is usually still under way.
  const [weeksBack, setWeeksBack] = useState(1);
  const today = todayIn(zone, now);
  const items = useMemo(() => calendarItems(data.plans, data.shared), [data.plans, data.shared]);
  const monday = reviewWeek(today, weeksBack);
  const r = weekReview(items, data.moves, monday, now, zone);
  const days = streak(items, today, zone);
  const current = isCurrentWeek(monday, today);
  const t = r.totals;
  const peak = Math.max(1, ...r.days.map((d) => d.total));

  return (
    <section className="view review" aria-label="回顾">
      <header className="review-head">
        <div className="week-nav" role="group" aria-label="选择周">
          <button type="button" className="button" onClick={() => setWeeksBack((n) => n + 1)} aria-label="上一周">
            ‹ 上一周
          </button>
          <h2 className="week-title num" aria-live="polite">
            {weekLabel(monday)}
            <span className="week-tag">{current ? "本周" : weeksBack === 1 ? "上周" : `${weeksBack} 周前`}</span>
          </h2>
          <button type="button" className="button" onClick={() => setWeeksBack((n) => n - 1)} disabled={current} aria-label="下一周">
            下一周 ›
          </button>
        </div>
        <button type="button" className="button primary" disabled={t.due === 0} onClick={() => onAsk(adjustmentRequest(r))} data-testid="review-ask">
          让 Tarvo 生成调整
        </button>
      </header>

      {t.total === 0 ? (
        <article className="card review-empty" data-testid="review-empty">
          <h3>这一周没有安排</h3>
          <p className="muted">有了安排并过了时间，这里会显示完成情况、常被推迟的事和调整建议。可以翻到别的周看看。</p>
        </article>
      ) : (
        <>
          <div className="review-stats">
            <Stat label="完成率" value={t.due === 0 ? "–" : `${pct(t.done, t.due)}%`} note={`已到时间 ${t.due} 次，完成 ${t.done} 次`} />
            <Stat label="整体进度" value={t.total === 0 ? "–" : `${t.done}/${t.total}`} note={`跳过 ${t.skipped} · 错过 ${t.missed}`} />
            <Stat
              label="完成用时"
              value={minutesText(r.doneMinutes)}
              note={r.actual.count > 0 ? `填了实际用时 ${r.actual.count} 次：计划 ${minutesText(r.actual.planned)}，实际 ${minutesText(r.actual.actual)}` : "还没有填实际用时"}
            />
            <Stat label="坚持" value={`连续完成 ${days} 天`} note="截至今天" />
          </div>

          <div className="review-grid">
            <article className="card review-days" aria-labelledby="days-title">
              <h3 id="days-title">每天</h3>
              <ol className="day-bars">
                {r.days.map((d) => (
                  <li key={d.day} aria-label={`${WEEKDAY_NAMES[weekdayOf(d.day)]}：共 ${d.total} 件，完成 ${d.done}，跳过 ${d.skipped}，错过 ${d.missed}`}>
                    <span className="day-bar" aria-hidden="true" style={{ height: `${(d.total / peak) * 100}%` }}>
                      <span className="seg done" style={{ flexGrow: d.done }} />
                      <span className="seg skipped" style={{ flexGrow: d.skipped }} />
                      <span className="seg missed" style={{ flexGrow: d.missed }} />
                      <span className="seg open" style={{ flexGrow: d.total - d.due }} />
                    </span>
                    <span className="day-name">{WEEKDAY_NAMES[weekdayOf(d.day)]!.slice(1)}</span>
                    <span className="day-count num">{d.total === 0 ? "–" : `${d.done}/${d.total}`}</span>
                  </li>
                ))}
              </ol>
              <p className="legend" aria-hidden="true">
                <i className="seg done" />完成 <i className="seg skipped" />跳过 <i className="seg missed" />错过 <i className="seg open" />未到时间
              </p>
            </article>

            <article className="card review-suggestions" aria-labelledby="suggest-title" data-testid="review-suggestions">
              <h3 id="suggest-title">建议</h3>
              <ul>
                {r.suggestions.map((s) => (
                  <li key={s.text} className={`suggestion tone-${s.tone}`}>
                    <span className="tone">{TONE_LABEL[s.tone]}</span>
                    <span>{s.text}</span>
                  </li>
                ))}
              </ul>
            </article>

            <RateCard title="分时段" rates={r.periods} empty="还没有到时间的安排" />
            <RateCard title="分类别" rates={r.categories} empty="还没有到时间的安排" />

            <article className="card" aria-labelledby="struggle-title">
              <h3 id="struggle-title">没做成较多的</h3>
              {r.struggling.length === 0 ? (
                <p className="muted">都按时做了。</p>
              ) : (
                <ul className="title-list">
                  {r.struggling.map((s) => (
                    <li key={s.title}>
                      <span className="title-name">「{s.title}」</span>
                      <span className="muted num">
                        {s.missed + s.skipped}/{s.due}
                        {s.skipped > 0 ? `（跳过 ${s.skipped}）` : ""}
                      </span>
                    </li>
                  ))}
                </ul>
              )}
            </article>

            <article className="card" aria-labelledby="moved-title">
              <h3 id="moved-title">推迟最多的</h3>
              {r.postponed.top.length === 0 ? (
                <p className="muted">这周没有推迟。</p>
              ) : (
                <ul className="title-list">
                  {r.postponed.top.map((p) => (
                    <li key={p.title}>
                      <span className="title-name">「{p.title}」</span>
                      <span className="muted num">{p.times} 次</span>
                    </li>
                  ))}
                </ul>
              )}
              {r.postponed.partial && <p className="muted small">推迟记录从这周中间才开始，次数不全。</p>}
            </article>
          </div>
        </>
      )}

      <article className="card learned-card" aria-labelledby="learned-title">
        <h3 id="learned-title">Tarvo 学到的</h3>
        <p className={learned ? undefined : "muted"}>{learned ?? "完成几次安排后，这里会写下 Tarvo 对你作息的了解。"}</p>
      </article>
    </section>
  );
}

function Stat({ label, value, note }: { label: string; value: string; note: string }) {
  return (
    <div className="card stat">
      <span className="stat-label">{label}</span>
      <span className="stat-value num">{value}</span>
      <span className="stat-note">{note}</span>
    </div>
  );
}

function RateCard({ title, rates, empty }: { title: string; rates: Rate[]; empty: string }) {
  return (
    <article className="card" aria-label={title}>
      <h3>{title}</h3>
      {rates.length === 0 ? (
        <p className="muted">{empty}</p>
      ) : (
        <ul className="rate-list">
          {rates.map((rate) => (
            <li key={rate.label}>
              <span className="rate-label">{rate.label}</span>
              <span className="bar" aria-hidden="true">
                <span style={{ width: `${pct(rate.done, rate.due)}%` }} />
              </span>
              <span className="muted num">
                {rate.done}/{rate.due}
              </span>
            </li>
          ))}
        </ul>
      )}
    </article>
  );
}
