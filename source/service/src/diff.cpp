/*
 * A unified diff of two texts, line by line, with three lines of context.
 * The shortest edit script is found with Myers' O(ND) algorithm in its
 * linear-space form: find the middle snake of the two sequences, then solve
 * the halves before and after it, after taking off what both share at their
 * ends. Lines are compared by number: equal lines get equal numbers first.
 */
#include "diff.h"

#include <limits.h>
#include <string.h>

#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum { CONTEXT = 3 };	/* unchanged lines shown around a change */

/* The two sequences of line numbers and what the search marks in them. */
struct comparison {
	std::vector<int> a, b;
	std::vector<char> deleted, inserted;	/* per line of a, of b */
	std::vector<int> forward, backward;	/* furthest x on each diagonal, offset by b's size + 1 */
	int offset;
	long long work, work_max;		/* diagonals searched so far, and at most (0: no bound) */
};

/* Thrown when the search has searched work_max diagonals: the texts
 * differ too much to be compared within the bound. */
struct too_different {};

/* Counts n more diagonals searched. Throws too_different past the bound. */
static void count_work(struct comparison *c, int n)
{
	c->work += n;
	if (c->work_max && c->work > c->work_max)
		throw too_different();
}

/* Cuts text into lines (each with its line end, the last one perhaps
 * without) and appends their numbers to numbers. */
static void number_lines(const char *text, size_t size, std::unordered_map<std::string_view, int> &known,
			 std::vector<int> &numbers, std::vector<std::string_view> &lines)
{
	for (size_t at = 0; at < size;) {
		const char *end = (const char *)memchr(text + at, '\n', size - at);
		size_t n = end ? (size_t)(end - (text + at)) + 1 : size - at;
		std::string_view line(text + at, n);
		auto found = known.emplace(line, (int)known.size());

		numbers.push_back(found.first->second);
		lines.push_back(line);
		at += n;
	}
}

/* Finds a point (*xmid, *ymid) on a shortest edit path from (xoff, yoff) to
 * (xlim, ylim), searching from both ends until the two searches meet. */
static void middle_snake(struct comparison *c, int xoff, int xlim, int yoff, int ylim, int *xmid, int *ymid)
{
	int *fd = c->forward.data() + c->offset, *bd = c->backward.data() + c->offset;
	const int *x_ = c->a.data(), *y_ = c->b.data();
	int dmin = xoff - ylim, dmax = xlim - yoff;
	int fmid = xoff - yoff, bmid = xlim - ylim;
	int fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
	int odd = (fmid - bmid) & 1;

	fd[fmid] = xoff;
	bd[bmid] = xlim;
	for (;;) {
		/* one more edit from the start */
		if (fmin > dmin)
			fd[--fmin - 1] = -1;
		else
			++fmin;
		if (fmax < dmax)
			fd[++fmax + 1] = -1;
		else
			--fmax;
		count_work(c, (fmax - fmin) / 2 + 1);
		for (int d = fmax; d >= fmin; d -= 2) {
			int lo = fd[d - 1], hi = fd[d + 1];
			int x = lo < hi ? hi : lo + 1, y = x - d;
			while (x < xlim && y < ylim && x_[x] == y_[y])
				x++, y++;
			fd[d] = x;
			if (odd && bmin <= d && d <= bmax && bd[d] <= x) {
				*xmid = x;
				*ymid = y;
				return;
			}
		}
		/* one more edit from the end */
		if (bmin > dmin)
			bd[--bmin - 1] = INT_MAX;
		else
			++bmin;
		if (bmax < dmax)
			bd[++bmax + 1] = INT_MAX;
		else
			--bmax;
		count_work(c, (bmax - bmin) / 2 + 1);
		for (int d = bmax; d >= bmin; d -= 2) {
			int lo = bd[d - 1], hi = bd[d + 1];
			int x = lo < hi ? lo : hi - 1, y = x - d;
			while (xoff < x && yoff < y && x_[x - 1] == y_[y - 1])
				x--, y--;
			bd[d] = x;
			if (!odd && fmin <= d && d <= fmax && x <= fd[d]) {
				*xmid = x;
				*ymid = y;
				return;
			}
		}
	}
}

/* Marks the lines of a[xoff, xlim) that are deleted and of b[yoff, ylim)
 * that are inserted on a shortest edit path between them. */
static void compare(struct comparison *c, int xoff, int xlim, int yoff, int ylim)
{
	int xmid, ymid;

	while (xoff < xlim && yoff < ylim && c->a[xoff] == c->b[yoff])
		xoff++, yoff++;
	while (xoff < xlim && yoff < ylim && c->a[xlim - 1] == c->b[ylim - 1])
		xlim--, ylim--;
	if (xoff == xlim) {
		while (yoff < ylim)
			c->inserted[yoff++] = 1;
	} else if (yoff == ylim) {
		while (xoff < xlim)
			c->deleted[xoff++] = 1;
	} else {
		middle_snake(c, xoff, xlim, yoff, ylim, &xmid, &ymid);
		compare(c, xoff, xmid, yoff, ymid);
		compare(c, xmid, xlim, ymid, ylim);
	}
}

/* One line of the edit script: ' ' kept, '-' deleted from a, '+' inserted
 * from b; with its index in a or b. */
struct edit {
	char op;
	int line;
};

/* The range "start,count" of a hunk as a unified diff writes it: start is
 * 1-based, or the line before when count is 0; ",1" is left out. */
static void put_range(FILE *out, int first, int count)
{
	if (count == 1)
		fprintf(out, "%d", first + 1);
	else
		fprintf(out, "%d,%d", count ? first + 1 : first, count);
}

/* Writes line, adding a line end when it has none. */
static void put_line(FILE *out, char op, std::string_view line)
{
	putc(op, out);
	fwrite(line.data(), 1, line.size(), out);
	if (line.empty() || line.back() != '\n')
		putc('\n', out);
}

/* Writes the hunks of script: each run of changes with up to CONTEXT kept
 * lines around it, runs closer than twice that joined into one. */
static void put_hunks(FILE *out, const std::vector<edit> &script, const std::vector<std::string_view> &a_lines,
		      const std::vector<std::string_view> &b_lines)
{
	size_t n = script.size(), i = 0, walked = 0;
	int a_at = 0, b_at = 0;	/* lines of a and b before script[walked] */

	for (;;) {
		size_t start, end, last_change;
		int a_count = 0, b_count = 0;

		while (i < n && script[i].op == ' ')
			i++;
		if (i == n)
			return;
		start = i > CONTEXT ? i - CONTEXT : 0;
		last_change = i;
		for (end = i; end < n && end - last_change <= 2 * CONTEXT + 1; end++)
			if (script[end].op != ' ')
				last_change = end;
		end = last_change + CONTEXT + 1 < n ? last_change + CONTEXT + 1 : n;
		for (; walked < start; walked++) {
			a_at += script[walked].op != '+';
			b_at += script[walked].op != '-';
		}
		for (size_t k = start; k < end; k++) {
			a_count += script[k].op != '+';
			b_count += script[k].op != '-';
		}
		fputs("@@ -", out);
		put_range(out, a_at, a_count);
		fputs(" +", out);
		put_range(out, b_at, b_count);
		fputs(" @@\n", out);
		for (size_t k = start; k < end; k++)
			put_line(out, script[k].op, script[k].op == '+' ? b_lines[script[k].line] : a_lines[script[k].line]);
		i = end;
	}
}

/* Writes the unified diff of texts a and b (a_size and b_size bytes) on out,
 * under "--- a_label" and "+++ b_label", searching at most work_max
 * diagonals (0: no bound; the work grows with the product of the texts'
 * lines and the lines that differ). Returns 1 when they differ, 0 when
 * they are the same (and nothing is written), 2 when they differ past the
 * bound (nothing written), -1 when memory ran out. */
int unified_diff(const char *a, size_t a_size, const char *b, size_t b_size, const char *a_label,
		 const char *b_label, FILE *out, long long work_max)
{
	try {
		std::unordered_map<std::string_view, int> known;
		std::vector<std::string_view> a_lines, b_lines;
		std::vector<edit> script;
		struct comparison c;

		number_lines(a, a_size, known, c.a, a_lines);
		number_lines(b, b_size, known, c.b, b_lines);
		c.deleted.assign(c.a.size(), 0);
		c.inserted.assign(c.b.size(), 0);
		c.offset = (int)c.b.size() + 1;
		c.forward.assign(c.a.size() + c.b.size() + 3, 0);
		c.backward.assign(c.a.size() + c.b.size() + 3, 0);
		c.work = 0;
		c.work_max = work_max;
		compare(&c, 0, (int)c.a.size(), 0, (int)c.b.size());

		for (size_t i = 0, j = 0; i < c.a.size() || j < c.b.size();) {
			if (i < c.a.size() && c.deleted[i])
				script.push_back({ '-', (int)i++ });
			else if (j < c.b.size() && c.inserted[j])
				script.push_back({ '+', (int)j++ });
			else {
				script.push_back({ ' ', (int)i });
				i++;
				j++;
			}
		}
		bool differ = false;
		for (const auto &e : script)
			differ = differ || e.op != ' ';
		if (!differ)
			return 0;
		fprintf(out, "--- %s\n+++ %s\n", a_label, b_label);
		put_hunks(out, script, a_lines, b_lines);
		return 1;
	} catch (const std::bad_alloc &) {
		return -1;
	} catch (const too_different &) {
		return 2;
	}
}
