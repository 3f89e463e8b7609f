/*
 * The plot of the machines page: uploads and machines seen per day, as
 * inline SVG drawn from the template's parts.
 */
#include "pages.h"
#include "template.h"
#include "when.h"

enum { PLOT_DAYS = 60 };

/* What the plot is drawn from: the days of the last PLOT_DAYS. */
struct plot_days {
	std::vector<std::string> day;
	std::vector<long long> uploads, machines;
};

static int plot_row(void *arg, const struct day_row *r)
{
	struct plot_days *d = (struct plot_days *)arg;

	for (size_t i = 0; i < d->day.size(); i++)
		if (d->day[i] == r->day) {
			d->uploads[i] = r->uploads;
			d->machines[i] = r->machines;
		}
	return 0;
}

/* The plot of uploads (bars) and machines seen (a line) per day over the
 * last PLOT_DAYS days, as inline SVG, into *out. Returns 0, or -1. */
int plot(struct store *store, long long now, std::string *out)
{
	const int left = 40, slot = 12, bottom = 130, height = 150, room = bottom - 20;
	const int right = left + PLOT_DAYS * slot;
	struct plot_days d;
	char t[WHEN_TEXT];
	long long top = 1, midnight = now - now % DAY_MS;
	std::string bars, points;

	for (int i = 0; i < PLOT_DAYS; i++) {
		when_format(midnight - (PLOT_DAYS - 1 - i) * DAY_MS, t);
		d.day.push_back(std::string(t, 10));
		d.uploads.push_back(0);
		d.machines.push_back(0);
	}
	if (store_each_day(store, midnight - (PLOT_DAYS - 1) * DAY_MS, plot_row, &d))
		return -1;
	for (long long u : d.uploads)
		top = u > top ? u : top;
	for (int i = 0; i < PLOT_DAYS; i++) {
		long long h = d.uploads[i] * room / top;
		std::string x = std::to_string(left + i * slot + 1), y = std::to_string(bottom - h),
			    hs = std::to_string(h), u = std::to_string(d.uploads[i]), m = std::to_string(d.machines[i]),
			    w = std::to_string(slot - 2);
		const struct slot s[] = { { "day", d.day[i].c_str(), ESCAPED }, { "uploads", u.c_str(), ESCAPED },
					  { "machines", m.c_str(), ESCAPED }, { "x", x.c_str(), ESCAPED },
					  { "y", y.c_str(), ESCAPED },	  { "w", w.c_str(), ESCAPED },
					  { "h", hs.c_str(), ESCAPED } };
		if (render(&bars, "machines.html", "bar", s))
			return -1;
		points += (i ? " " : "") + std::to_string(left + i * slot + slot / 2) + "," +
			  std::to_string(bottom - d.machines[i] * room / top);
	}
	std::string w = std::to_string(right + 10), hh = std::to_string(height), l = std::to_string(left),
		    r = std::to_string(right), b = std::to_string(bottom), tp = std::to_string(top),
		    dy = std::to_string(bottom + 15), n = std::to_string(PLOT_DAYS);
	const struct slot slots[] = { { "width", w.c_str(), ESCAPED },
				      { "height", hh.c_str(), ESCAPED },
				      { "days", n.c_str(), ESCAPED },
				      { "left", l.c_str(), ESCAPED },
				      { "right", r.c_str(), ESCAPED },
				      { "bottom", b.c_str(), ESCAPED },
				      { "top", tp.c_str(), ESCAPED },
				      { "date_y", dy.c_str(), ESCAPED },
				      { "first", d.day.front().c_str(), ESCAPED },
				      { "last", d.day.back().c_str(), ESCAPED },
				      { "bars", bars.c_str(), RAW_HTML },
				      { "points", points.c_str(), ESCAPED } };
	return render(out, "machines.html", "plot", slots);
}
