// The mock translator's built-in phrase table: 117 sentences over eight
// language pairs, each pair's list in lookup order.

#include "engine/mt/local/canned.h"

namespace kavrel::mt {

// Every call builds all eight lists again and returns them by value, so a caller may change its
// table without touching another's, and pays for all the rows at each call. A row is {source
// sentence, translation}. The literals are plain narrow strings, so the bytes in the table follow
// the build's character set: saved or compiled as anything but UTF-8, the Chinese, Japanese and
// Korean rows would no longer equal UTF-8 input byte for byte.
PhraseTable MockTranslator::phrase_table() {
  // Starts empty; each assignment below fills one entry under the ordered key {source, target}. A
  // direction needs its own block: Chinese to Korean, Korean to Chinese and both directions
  // between Japanese and Korean have none, so the table holds no list for them. Assigning replaces
  // the whole list, so a second block for the same pair would drop the first one's rows, not add
  // to them.
  PhraseTable table;
  // The largest list, 50 rows: streamer 8, meeting 8, film 7, music 7, lecture 14, gaming 6. The
  // group comments only divide the rows for the reader; the scene is not stored with a row.
  // Punctuation is part of a source text: "That was so close" has no end mark, while "Nice shot!"
  // has one.
  table[{"en", "zh"}] = {
      // streamer
      {"Hey everyone, welcome back to the stream!", "大家好，欢迎回到直播间！"},
      {"Today we're going to play some Elden Ring", "今天我们来玩艾尔登法环"},
      {"Let's see if we can beat this boss", "看看我们能不能打败这个boss"},
      {"Oh no, he's coming!", "糟了，他过来了！"},
      {"Dodge! Dodge! Dodge!", "闪避！闪避！闪避！"},
      {"Yes! We got him!", "太好了！我们打败他了！"},
      {"That was so close", "刚才好险"},
      {"Alright, let's keep going", "好了，我们继续"},
      // meeting
      {"So we need to refactor the authentication system", "所以我们需要重构认证系统"},
      {"The current implementation has some security issues", "目前的实现有一些安全问题"},
      {"I suggest we use JWT tokens with refresh tokens", "我建议使用JWT令牌配合刷新令牌"},
      {"That way we can handle session management better", "这样我们可以更好地处理会话管理"},
      {"What do you think about using Redis for token storage?", "用Redis来存储令牌你觉得怎么样？"},
      {"Yeah, that would improve performance significantly", "是的，那样会显著提升性能"},
      {"Let's also add rate limiting to prevent brute force attacks", "我们再加上限流来防止暴力破解攻击"},
      {"Good point, we should implement that as middleware", "说得好，我们应该把它做成中间件"},
      // film
      {"Have you seen the new Marvel movie?", "你看过漫威的新电影吗？"},
      {"Yeah, it was amazing!", "看了，太精彩了！"},
      {"The CGI was incredible", "特效简直不可思议"},
      {"But the plot was a bit predictable", "不过剧情有点老套"},
      {"I agree, they should have added more twists", "我同意，他们应该多加一些反转"},
      {"The post-credit scene though!", "不过那个片尾彩蛋！"},
      {"I know right? Can't wait for the sequel", "对吧？等不及看续集了"},
      // music
      {"This song has such a good beat", "这首歌的节奏真棒"},
      {"The artist really outdid themselves", "这位歌手这次真是超常发挥"},
      {"I love the chorus especially", "我特别喜欢副歌部分"},
      {"Have you heard their latest album?", "你听过他们的新专辑吗？"},
      {"Not yet, is it good?", "还没有，好听吗？"},
      {"It's their best work so far", "这是他们迄今为止最好的作品"},
      {"I'll definitely check it out", "我一定去听听"},
      // lecture
      {"Welcome to today's presentation on machine learning", "欢迎来到今天的机器学习讲座"},
      {"We'll cover neural networks and deep learning", "我们将讲解神经网络和深度学习"},
      {"First, let's talk about the basics", "首先，我们来讲讲基础知识"},
      {"A neural network consists of layers of neurons", "神经网络由多层神经元组成"},
      {"Each neuron applies an activation function", "每个神经元都会应用一个激活函数"},
      {"Common activation functions include ReLU and sigmoid", "常见的激活函数包括ReLU和sigmoid"},
      {"The network learns through backpropagation", "网络通过反向传播进行学习"},
      {"This updates the weights to minimize loss", "这会更新权重以使损失最小化"},
      {"Now let's look at convolutional neural networks", "现在我们来看看卷积神经网络"},
      {"CNNs are great for image processing tasks", "CNN非常适合图像处理任务"},
      {"They use convolution layers to extract features", "它们使用卷积层来提取特征"},
      {"Pooling layers help reduce dimensionality", "池化层有助于降低维度"},
      {"Finally, fully connected layers make predictions", "最后，全连接层进行预测"},
      {"Any questions so far?", "到目前为止有什么问题吗？"},
      // gaming
      {"Okay team, let's group up", "好了各位，我们集合"},
      {"I'll go left flank", "我走左路包抄"},
      {"Got it, moving right", "收到，我往右边走"},
      {"Nice shot!", "好枪法！"},
      {"GG everyone!", "大家GG！"},
      {"Sure, let's go again", "好啊，再来一局"},
  };
  // Not the English to Chinese list turned round: its 24 sources are sentences of their own. The
  // Chinese welcome given there means "welcome back" and ends in "！", while the one here says
  // "welcome" and has no end mark, so feeding one list's output to the other finds no equal row.
  // The marks inside the Chinese sources are full-width.
  table[{"zh", "en"}] = {
      // streamer
      {"大家好，欢迎来到直播间", "Hello everyone, welcome to the stream"},
      {"今天我们来玩原神", "Today we're going to play Genshin Impact"},
      {"先抽个卡看看运气怎么样", "Let's do a pull first and see how our luck is"},
      {"哇，金光！", "Wow, golden light!"},
      {"出了出了！五星角色！", "Got it! A five-star character!"},
      {"太棒了，终于抽到了", "Awesome, finally got it"},
      {"好，我们去打深渊", "Okay, let's go do the Abyss"},
      {"这层应该不难", "This floor shouldn't be hard"},
      // cooking
      {"首先我们需要准备材料", "First we need to prepare the ingredients"},
      {"两个鸡蛋，一些面粉", "Two eggs and some flour"},
      {"还有一点点盐", "And a little bit of salt"},
      {"把鸡蛋打散", "Beat the eggs"},
      {"加入面粉搅拌均匀", "Add the flour and stir well"},
      {"锅里放油，中火加热", "Put oil in the pan and heat it over medium heat"},
      {"把面糊倒进去", "Pour in the batter"},
      {"等它变金黄色就可以了", "It's done once it turns golden brown"},
      {"好吃！大家可以试试", "Delicious! Everyone should give it a try"},
      // gaming
      {"敌人在右边！", "Enemy on the right!"},
      {"再来一局吗？", "Another round?"},
      // meeting
      {"我觉得这个方案更好", "I think this plan is better"},
      {"我们需要优化这段代码", "We need to optimize this code"},
      {"这个bug很难复现", "This bug is hard to reproduce"},
      {"测试通过了", "The tests passed"},
      {"准备上线", "Ready to go live"},
  };
  // Two rows, "すみません" and "よろしくお願いします", carry two readings joined by " / ". Both readings are one
  // string, so the slash is part of the translation.
  table[{"ja", "en"}] = {
      // film
      {"今日のアニメ、すごかったね", "Today's anime was amazing, wasn't it"},
      {"特にあの戦闘シーン", "Especially that battle scene"},
      {"作画がめっちゃ綺麗だった", "The animation was really beautiful"},
      {"来週も楽しみだな", "Can't wait for next week"},
      {"次回予告見た？", "Did you see the preview for the next episode?"},
      {"やばい展開になりそう", "Looks like things are going to get crazy"},
      // gaming
      {"勝った！やったぜ！", "We won! Yes!"},
      // greetings
      {"お疲れ様です", "Thank you for your hard work"},
      {"ありがとうございます", "Thank you very much"},
      {"すみません", "Excuse me / Sorry"},
      {"了解しました", "Understood"},
      {"よろしくお願いします", "Nice to meet you / Please take care of it"},
  };
  // Nine rows, and like the Japanese list above they pair only with English.
  table[{"ko", "en"}] = {
      // film
      {"이 드라마 진짜 재밌다", "This drama is really fun"},
      {"주인공 연기 진짜 잘한다", "The lead actor is really good"},
      {"다음 회차 언제 나와?", "When does the next episode come out?"},
      {"내일 밤에 방송해", "It airs tomorrow night"},
      {"기대된다 진짜", "I'm really looking forward to it"},
      // greetings
      {"감사합니다", "Thank you"},
      {"안녕하세요", "Hello"},
      {"잘 부탁드립니다", "I look forward to working with you"},
      {"알겠습니다", "Got it"},
  };
  // The first seven sources repeat the first seven of the English to Chinese list word for word,
  // so one streamer script has a row in both languages; a change to its wording has to be made in
  // both. The last three sources are not in the Chinese list.
  table[{"en", "ja"}] = {
      {"Hey everyone, welcome back to the stream!", "みなさん、配信へおかえりなさい！"},
      {"Today we're going to play some Elden Ring", "今日はエルデンリングをプレイします"},
      {"Let's see if we can beat this boss", "このボスを倒せるか見てみよう"},
      {"Oh no, he's coming!", "やばい、来るぞ！"},
      {"Dodge! Dodge! Dodge!", "避けて！避けて！避けて！"},
      {"Yes! We got him!", "よし！倒したぞ！"},
      {"That was so close", "危なかった"},
      {"Good morning everyone", "みなさん、おはようございます"},
      {"Nice to meet you", "初めまして"},
      {"Thank you for watching", "ご視聴ありがとうございました"},
  };
  // Shares its first three sources with the Chinese and Japanese lists, and "Thank you for
  // watching" with the Japanese one only.
  table[{"en", "ko"}] = {
      {"Hey everyone, welcome back to the stream!", "여러분, 방송에 다시 오신 걸 환영해요!"},
      {"Today we're going to play some Elden Ring", "오늘은 엘든 링을 플레이할 거예요"},
      {"Let's see if we can beat this boss", "이 보스를 이길 수 있는지 봅시다"},
      {"Thank you for watching", "시청해 주셔서 감사합니다"},
      {"See you next time", "다음에 또 만나요"},
  };
  // All four sources also stand in the Japanese to English list, so these lines have a row for
  // either target.
  table[{"ja", "zh"}] = {
      {"今日のアニメ、すごかったね", "今天的动画太厉害了"},
      {"特にあの戦闘シーン", "特别是那个战斗场面"},
      {"作画がめっちゃ綺麗だった", "作画超级漂亮"},
      {"勝った！やったぜ！", "赢了！太棒了！"},
  };
  // The three sources are copied from the Chinese to English list, marks included.
  table[{"zh", "ja"}] = {
      {"大家好，欢迎来到直播间", "みなさん、こんにちは。配信へようこそ"},
      {"今天我们来玩原神", "今日は原神をプレイします"},
      {"敌人在右边！", "敵が右側にいる！"},
  };
  // Returning the local by name lets it be built in place or moved, so the lists need no second
  // copy here.
  return table;
}

}  // namespace kavrel::mt
