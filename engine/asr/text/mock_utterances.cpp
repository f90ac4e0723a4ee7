/*
 * Holds fixed sample lines in constant tables and hands them out either grouped by scenario or one
 * at a time by sequence number. Each table is converted to owning strings by one template, the
 * results are listed in table order, and the lookup by number flattens that list and wraps around
 * its end. Nothing is cached or shared between calls, so the same number gives the same line and
 * callers may change what they receive.
 */
#include "engine/asr/text/mock_utterances.h"

namespace kavrel::asr::dev_mock {

namespace {

// Plain pointers to string literals let the tables be compile-time constants; the literals live as
// long as the program. All three fields have the same type, so two swapped columns would still
// compile.
struct Row {
  const char* text;
  const char* language;
  const char* source;
};

constexpr Row kScenario1[] = {
    {"Hey everyone, welcome back to the stream!", "en", "microphone"},
    {"Today we're going to play some Elden Ring", "en", "microphone"},
    {"Let's see if we can beat this boss", "en", "microphone"},
    {"Oh no, he's coming!", "en", "microphone"},
    {"Dodge! Dodge! Dodge!", "en", "microphone"},
    {"Yes! We got him!", "en", "microphone"},
    {"That was so close", "en", "microphone"},
    {"Alright, let's keep going", "en", "microphone"},
};
constexpr Row kScenario2[] = {
    {"大家好，欢迎来到直播间", "zh", "microphone"},
    {"今天我们来玩原神", "zh", "microphone"},
    {"先抽个卡看看运气怎么样", "zh", "microphone"},
    {"哇，金光！", "zh", "microphone"},
    {"出了出了！五星角色！", "zh", "microphone"},
    {"太棒了，终于抽到了", "zh", "microphone"},
    {"好，我们去打深渊", "zh", "microphone"},
    {"这层应该不难", "zh", "microphone"},
};
constexpr Row kScenario3[] = {
    {"今日のアニメ、すごかったね", "ja", "desktop"},
    {"特にあの戦闘シーン", "ja", "desktop"},
    {"作画がめっちゃ綺麗だった", "ja", "desktop"},
    {"来週も楽しみだな", "ja", "desktop"},
    {"次回予告見た？", "ja", "desktop"},
    {"やばい展開になりそう", "ja", "desktop"},
};
constexpr Row kScenario4[] = {
    {"So we need to refactor the authentication system", "en", "desktop"},
    {"The current implementation has some security issues", "en", "desktop"},
    {"I suggest we use JWT tokens with refresh tokens", "en", "desktop"},
    {"That way we can handle session management better", "en", "desktop"},
    {"What do you think about using Redis for token storage?", "en", "desktop"},
    {"Yeah, that would improve performance significantly", "en", "desktop"},
    {"Let's also add rate limiting to prevent brute force attacks", "en", "desktop"},
    {"Good point, we should implement that as middleware", "en", "desktop"},
};
constexpr Row kScenario5[] = {
    {"이 드라마 진짜 재밌다", "ko", "desktop"},
    {"주인공 연기 진짜 잘한다", "ko", "desktop"},
    {"다음 회차 언제 나와?", "ko", "desktop"},
    {"내일 밤에 방송해", "ko", "desktop"},
    {"기대된다 진짜", "ko", "desktop"},
};
// Language and source vary from row to row here, which is why they are stored per row and not per
// scenario. Sequence numbers 36 to 44 fall in this table, and number 38 is the first of its
// Chinese desktop lines.
constexpr Row kScenario6[] = {
    {"Okay team, let's group up", "en", "microphone"},
    {"I'll go left flank", "en", "microphone"},
    {"敵人在右邊！", "zh", "desktop"},
    {"Got it, moving right", "en", "microphone"},
    {"Nice shot!", "en", "microphone"},
    {"勝った！やったぜ！", "ja", "desktop"},
    {"GG everyone!", "en", "microphone"},
    {"再来一局吗？", "zh", "desktop"},
    {"Sure, let's go again", "en", "microphone"},
};
constexpr Row kScenario7[] = {
    {"Have you seen the new Marvel movie?", "en", "desktop"},
    {"Yeah, it was amazing!", "en", "desktop"},
    {"The CGI was incredible", "en", "desktop"},
    {"But the plot was a bit predictable", "en", "desktop"},
    {"I agree, they should have added more twists", "en", "desktop"},
    {"The post-credit scene though!", "en", "desktop"},
    {"I know right? Can't wait for the sequel", "en", "desktop"},
};
constexpr Row kScenario8[] = {
    {"首先我们需要准备材料", "zh", "desktop"},
    {"两个鸡蛋，一些面粉", "zh", "desktop"},
    {"还有一点点盐", "zh", "desktop"},
    {"把鸡蛋打散", "zh", "desktop"},
    {"加入面粉搅拌均匀", "zh", "desktop"},
    {"锅里放油，中火加热", "zh", "desktop"},
    {"把面糊倒进去", "zh", "desktop"},
    {"等它变金黄色就可以了", "zh", "desktop"},
    {"好吃！大家可以试试", "zh", "desktop"},
};
constexpr Row kScenario9[] = {
    {"This song has such a good beat", "en", "desktop"},
    {"The artist really outdid themselves", "en", "desktop"},
    {"I love the chorus especially", "en", "desktop"},
    {"Have you heard their latest album?", "en", "desktop"},
    {"Not yet, is it good?", "en", "desktop"},
    {"It's their best work so far", "en", "desktop"},
    {"I'll definitely check it out", "en", "desktop"},
};
constexpr Row kScenario10[] = {
    {"Welcome to today's presentation on machine learning", "en", "desktop"},
    {"We'll cover neural networks and deep learning", "en", "desktop"},
    {"First, let's talk about the basics", "en", "desktop"},
    {"A neural network consists of layers of neurons", "en", "desktop"},
    {"Each neuron applies an activation function", "en", "desktop"},
    {"Common activation functions include ReLU and sigmoid", "en", "desktop"},
    {"The network learns through backpropagation", "en", "desktop"},
    {"This updates the weights to minimize loss", "en", "desktop"},
    {"Now let's look at convolutional neural networks", "en", "desktop"},
    {"CNNs are great for image processing tasks", "en", "desktop"},
    {"They use convolution layers to extract features", "en", "desktop"},
    {"Pooling layers help reduce dimensionality", "en", "desktop"},
    {"Finally, fully connected layers make predictions", "en", "desktop"},
    {"Any questions so far?", "en", "desktop"},
};

// N is deduced from the array, so a table can grow or shrink without a count to update here. The
// strings are copied out of the literals.
template <std::size_t N>
std::vector<MockUtterance> scenario(const Row (&rows)[N]) {
  std::vector<MockUtterance> out;
  out.reserve(N);
  for (const Row& r : rows) out.push_back(MockUtterance{r.text, r.language, r.source});
  return out;
}

}  // namespace

// The order of this list fixes the sequence numbers: the first table covers 1 to 8, the second 9
// to 16, the third 17 to 22, and the last 68 to 81. Adding a row shifts the numbers of all rows
// after it, and a new table has no effect until it is listed here.
std::vector<std::vector<MockUtterance>> sample_utterances() {
  return {scenario(kScenario1), scenario(kScenario2), scenario(kScenario3), scenario(kScenario4), scenario(kScenario5), scenario(kScenario6), scenario(kScenario7), scenario(kScenario8), scenario(kScenario9), scenario(kScenario10)};
}

MockUtterance utterance_for_sequence(std::int64_t n) {
  std::vector<MockUtterance> all;
  // The list is a fresh temporary that lives until the loop ends, so its strings can be moved out
  // without harming later calls.
  for (auto& s : sample_utterances()) {
    for (auto& u : s) all.push_back(std::move(u));
  }
  // Numbers below 1 are mapped to 0 before the subtraction, so the remainder is never negative and
  // the smallest 64-bit value cannot overflow. The size is cast to a signed type to keep the
  // division signed. Numbers 0, 1 and 82 all give index 0, and 81 gives the last row.
  const auto index = static_cast<std::size_t>((n < 1 ? 0 : n - 1) % static_cast<std::int64_t>(all.size()));
  return all[index];
}

}  // namespace kavrel::asr::dev_mock
