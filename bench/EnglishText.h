/*
 * Builds filler text of an exact byte length from a seed, for benchmarks whose input has to
 * compress realistically. The made-up words and the rank weights are computed once, on the first
 * call, and shared by later calls. The caller's seed then steers which words are drawn and where
 * numbers, punctuation and paragraph breaks fall, so the same size and seed repeat the same text
 * within a program.
 */
#pragma once

// Text that compresses like English prose: words drawn by a Zipf law over a
// vocabulary of common English words and a long tail of made-up words of
// English syllables, in sentences and paragraphs with punctuation. A small
// looped vocabulary compresses far better than real text; this does not.

#include <QByteArray>
#include <QRandomGenerator>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <vector>

namespace benchsupport {

inline QByteArray englishLikeText(qsizetype size, quint32 seed)
{
    static const char* common[] = {
        "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
        "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they", "you",
        "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when", "will",
        "would", "who", "so", "no", "she", "other", "its", "may", "these", "what", "them", "than", "some", "him",
        "time", "into", "only", "do", "could", "new", "about", "two", "any", "my", "made", "first", "over", "after",
        "also", "did", "many", "should", "then", "such", "like", "our", "most", "people", "must", "well", "through",
        "where", "before", "because", "each", "work", "between", "under", "those", "while", "state", "used", "very",
        "world", "still", "own", "see", "men", "life", "without", "again", "might", "long", "here", "year", "being",
        "same", "another", "know", "great", "year", "house", "against", "never", "last", "both", "place", "little",
        "right", "during", "going", "however", "family", "number", "school", "every", "government", "system",
        "different", "company", "question", "program", "important", "information", "development", "business",
        "public", "general", "within", "political", "social", "without", "around", "problem", "whether", "city",
        "water", "country", "something", "children", "become", "although", "service", "history", "order", "case",
        "clipboard", "window", "picture", "message", "morning", "evening", "together", "nothing", "always",
        "several", "possible", "community", "experience", "national", "increase", "understand", "interest",
    };
    static const char* onsets[] = {"b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "v", "w",
                                   "br", "ch", "cl", "cr", "dr", "fl", "gr", "pl", "pr", "sh", "sp", "st", "str",
                                   "th", "tr", "wh", ""};
    static const char* vowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "io", "ai", "ee", "y"};
    static const char* codas[] = {"", "", "n", "r", "s", "t", "l", "nd", "st", "ng", "ck", "rt", "ll", "m",
                                  "tion", "ment", "ed", "ing", "er", "ly", "ness", "al"};

    constexpr int vocabulary = 20000;
    // Made-up words for the ranks past the common ones, fixed for every seed.
    static const std::vector<QByteArray> tail = [] {
        std::vector<QByteArray> words;
        QRandomGenerator rng(7);
        // Numbering starts after the common words, so the first made-up word has the rank that
        // follows the last common one, and both lists together cover ranks 0 to 19,999. Repeated
        // words are kept, so one spelling may hold several ranks.
        for (int i = int(std::size(common)); i < vocabulary; ++i) {
            QByteArray w;
            // One to three syllables, plus one more in a quarter of the cases, so four at most.
            const int syllables = 1 + int(rng.bounded(3)) + (rng.bounded(4) == 0 ? 1 : 0);
            for (int s = 0; s < syllables; ++s) {
                w += onsets[rng.bounded(int(std::size(onsets)))];
                w += vowels[rng.bounded(int(std::size(vowels)))];
            }
            w += codas[rng.bounded(int(std::size(codas)))];
            words.push_back(w);
        }
        return words;
    }();
    // Cumulative Zipf weights (exponent 1) over the ranks.
    static const std::vector<double> cumulative = [] {
        std::vector<double> c(vocabulary);
        double sum = 0;
        // Rank r weighs 1 / (r + 1): "the" is twice as likely as "of" and three times as likely as
        // "and". The weights add up to about 10.5, so "the" makes up some 9.5 percent of the
        // draws.
        for (int r = 0; r < vocabulary; ++r)
            c[size_t(r)] = (sum += 1.0 / double(r + 1));
        // Dividing by the total makes the last entry 1, so a random number from 0 up to 1 can be
        // looked up directly.
        for (double& x : c)
            x /= sum;
        return c;
    }();
    auto word = [&](QRandomGenerator& rng) -> QByteArray {
        const double u = rng.generateDouble();
        // Finds the first rank whose cumulative weight reaches u. For u = 0.12 the first entry
        // (about 0.095) is too small and the second (about 0.143) is enough, so the word is "of".
        const auto rank = size_t(std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
        if (rank < std::size(common))
            return common[rank];
        // The rank is capped at the last one before the common words are subtracted, so the index
        // stays inside the list.
        return tail[std::min(rank, size_t(vocabulary - 1)) - std::size(common)];
    };

    QRandomGenerator rng(seed);
    QByteArray out;
    out.reserve(size + 256);
    while (out.size() < size) {
        const int sentences = 3 + int(rng.bounded(5));
        // The size is checked again before each sentence, so the text overshoots by no more than
        // the sentence in progress and a paragraph break.
        for (int s = 0; s < sentences && out.size() < size; ++s) {
            const int words = 5 + int(rng.bounded(20));
            for (int w = 0; w < words; ++w) {
                // About one word in forty is a number from 0 to 2029.
                QByteArray next = rng.bounded(40) == 0 ? QByteArray::number(rng.bounded(2030)) : word(rng);
                // The cast matters because toupper accepts only unsigned char values or EOF.
                // Digits pass through unchanged.
                if (w == 0)
                    next[0] = char(std::toupper(static_cast<unsigned char>(next[0])));
                out += next;
                if (w + 1 < words)
                    out += rng.bounded(12) == 0 ? ", " : " ";
            }
            // One sentence in twenty ends with a question mark, one with an exclamation mark and
            // the other eighteen with a full stop.
            const quint32 end = rng.bounded(20);
            out += end == 0 ? "? " : end == 1 ? "! " : ". ";
        }
        // Removes the space after the last sentence's mark. The outer loop's condition guarantees
        // that at least one sentence was written, so there is a space to remove.
        out.chop(1);
        out += "\n\n";
    }
    // The text is plain ASCII, so the cut to the exact size cannot split a character.
    out.truncate(size);
    return out;
}

} // namespace benchsupport
