// Course creation that the server does not answer in time, or answers without a usable id:
// one course per click, the dialog's own words, and the course list as the server has it.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "hrequest.h"
#include "platformserver.h"
#include "qconfiguredialog.h"
#include "qmainwidget.h"
#include "quihelper.h"
#include "quser.h"
#include "testsupport.h"
#include "uitestenv.h"

namespace
{
    const QString kMayExist = QStringLiteral(
        "服务器没有给出完整的答复，课程可能没有创建，也可能已经创建。请先在课程列表中搜索这门课程，找不到再重新创建");
    const QString kNoId = QStringLiteral(
        "服务器没有返回有效的课程编号，课程可能没有创建，也可能已经创建。请先在课程列表中搜索这门课程，找不到再重新创建");

    class CourseCreation : public ::testing::Test
    {
    protected:
        CourseCreation() { env.signInDemo(); }
        ~CourseCreation() override
        {
            QUser::setCreateTimeout(0);
            if (env.server())
                env.server()->releaseHeld();
        }

        // Courses of that title the server has.
        int serverCourses(const std::string &title) const
        {
            int n = 0;
            for (const auto &course : env.server()->courses())
                n += course["title"].asString() == title ? 1 : 0;
            return n;
        }

        // Index in the request log of the first request of `route` after position `from`; -1 when none.
        int requestAfter(const std::string &route, int from) const
        {
            const std::vector<RequestRecord> log = env.server()->requests();
            for (int i = from + 1; i < static_cast<int>(log.size()); ++i)
                if (log[static_cast<size_t>(i)].route == route)
                    return i;
            return -1;
        }

        UiTestEnv env;
    };

    std::string joined(const QStringList &texts)
    {
        return texts.join(QLatin1Char('|')).toStdString();
    }

    QListWidget *courseList(QWidget *dialog)
    {
        return dialog->findChild<QListWidget *>(QStringLiteral("listWidgetCourse"));
    }

    QStringList sortedIds(QListWidget *list, int role)
    {
        QStringList ids;
        for (int row = 0; row < list->count(); ++row)
            ids << list->item(row)->data(role).toString();
        ids.sort();
        return ids;
    }

    QStringList rowIds(QListWidget *list)
    {
        QStringList ids;
        for (int row = 0; row < list->count(); ++row)
            ids << list->item(row)->data(Qt::StatusTipRole).toString();
        return ids;
    }

    // Answers the create-course dialog with `name` and every message box with OK, keeping
    // the boxes' texts.
    struct CreateAnswers
    {
        explicit CreateAnswers(const QString &name)
            : answer([this, name](QWidget *w) {
                if (auto *edit = w->findChild<QLineEdit *>(QStringLiteral("editCourseName")))
                {
                    edit->setText(name);
                    return clickButton(w, "btnOk");
                }
                if (atBox)
                    atBox();
                messages << messageText(w);
                return clickButton(w, "btnOk");
            })
        {
        }
        // Runs when a message box is up, before it is answered.
        std::function<void()> atBox;
        QStringList messages;
        ModalAnswer answer;
    };
}

// A success reply whose "data" is no positive integer id: no row of it, nothing chosen, the
// box says so and the list is the server's own again. Ids written as digits are ids.
TEST_F(CourseCreation, SettingsDialogRefusesRepliesWithoutAnId)
{
    struct Case
    {
        const char *what;
        const char *data; // JSON of the reply's "data"
        bool accepted;
    };
    const Case cases[] = {
        {"null", "null", false},
        {"no number", "\"abc\"", false},
        {"empty text", "\"\"", false},
        {"zero", "0", false},
        {"zero as text", "\"0\"", false},
        {"negative", "-5", false},
        {"negative as text", "\"-5\"", false},
        {"fraction", "1.5", false},
        {"digits then letters", "\"12abc\"", false},
        {"too long", "\"1234567890123456789\"", false},
        {"beyond 64 bits", "18446744073709551615", false},
        {"true", "true", false},
        {"array", "[7]", false},
        {"object", "{\"id\":7}", false},
        {"digits as text", "\"4321\"", true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        QConfigureDialog dialog;
        QListWidget *list = courseList(&dialog);
        dialog.show();
        ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() > 0; }, 5000));
        list->setCurrentRow(0);
        const size_t searches = env.server()->requests("Teacher/teacherVideoList").size();

        Json::Value data;
        ASSERT_TRUE(Json::Reader().parse(c.data, data));
        Fault reply;
        reply.patch["data"] = data;
        reply.count = 1;
        env.server()->setFault("Video/CreateVideo", reply);
        const QString name = QStringLiteral("课程 %1").arg(QLatin1String(c.what));
        CreateAnswers answers(name);
        dialog.findChild<QPushButton *>(QStringLiteral("btnCreateCourse"))->click();
        ASSERT_TRUE(testsupport::waitUntil([&]() { return !dialog.isCreatingCourse() && !env.server()->requests("Video/CreateVideo").empty(); }, 10000));
        if (c.accepted)
        {
            ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() > 0 && list->item(0)->data(Qt::UserRole).toString() == name; }, 5000));
            EXPECT_TRUE(answers.messages.isEmpty());
            EXPECT_EQ(list->item(0)->data(Qt::StatusTipRole).toString(), QStringLiteral("4321"));
            EXPECT_EQ(dialog.config().courseId(), QStringLiteral("4321"));
        }
        else
        {
            ASSERT_TRUE(testsupport::waitUntil([&]() { return !answers.messages.isEmpty(); }, 5000));
            EXPECT_EQ(joined(answers.messages), kNoId.toStdString());
            // The list is asked for again, and holds only the server's courses.
            ASSERT_TRUE(testsupport::waitUntil(
                [&]() { return env.server()->requests("Teacher/teacherVideoList").size() > searches; }, 5000));
            env.deliverPendingReplies();
            ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == static_cast<int>(env.server()->courses().size()); }, 5000));
            QStringList serverIds;
            for (const auto &course : env.server()->courses())
                serverIds << QString::number(course["id"].asInt64());
            QStringList ids = rowIds(list);
            ids.sort();
            serverIds.sort();
            EXPECT_EQ(ids, serverIds);
            // Whatever is chosen now is a course the server has.
            EXPECT_TRUE(serverIds.contains(dialog.config().courseId())) << dialog.config().courseId().toStdString();
        }
        env.server()->clearRequests();
    }
}

namespace
{
    // What the program is to make of an answer to the creation.
    enum class Outcome
    {
        Created,  // the new course is listed and chosen
        MayExist, // the answer leaves open whether the course was made
        NoId,     // readable, code 0, but no usable id
        Refused,  // a clear refusal: its own text, nothing reloaded, the choice kept
    };

    // A course of the demo server.
    const QString kTakenName = QStringLiteral("视频加密入门");

    const char kProxyPage[] = "<html><head><title>Error</title></head><body>origin did not answer</body></html>";

    struct CreateAnswer
    {
        const char *name;
        Fault fault;
        Outcome outcome;
        int refusedStatus;   // a refusal's HTTP status; 0: the server's own message below
        const char *refusal; // that message
        bool made;           // the server makes the course

        QString text() const
        {
            switch (outcome)
            {
            case Outcome::MayExist:
                return kMayExist;
            case Outcome::NoId:
                return kNoId;
            case Outcome::Refused:
                return refusedStatus != 0 ? HRequest::errorText(refusedStatus) : QString::fromUtf8(refusal);
            case Outcome::Created:
                break;
            }
            return QString();
        }
        bool unsure() const { return outcome == Outcome::MayExist || outcome == Outcome::NoId; }
    };

    void PrintTo(const CreateAnswer &a, std::ostream *os)
    {
        *os << a.name;
    }

    Fault once(Fault f)
    {
        f.count = 1;
        return f;
    }
    Fault cutOff(const char *how)
    {
        Fault f;
        f.cut = how;
        return once(f);
    }
    // The course is made, then the answer is `body` with `status` (0: 200).
    Fault afterWork(int status, const std::string &body)
    {
        Fault f;
        f.status = status;
        f.replaceBody = true;
        f.body = body;
        f.workFirst = true;
        return once(f);
    }
    // Nothing is made: the answer is `body` with `status` (0: 200).
    Fault instead(int status, const std::string &body)
    {
        Fault f = afterWork(status, body);
        f.workFirst = false;
        return f;
    }
    Fault late()
    {
        Fault f;
        f.hold = true;
        return once(f);
    }
    Fault withData(const char *json)
    {
        Fault f;
        Json::Reader().parse(json, f.patch["data"]);
        return once(f);
    }
    CreateAnswer mayExist(const char *name, Fault f)
    {
        return {name, f, Outcome::MayExist, 0, "", true};
    }

    const CreateAnswer kCreateAnswers[] = {
        {"Success", Fault(), Outcome::Created, 0, "", true},
        mayExist("CutOffInChunks", cutOff("chunked")),
        mayExist("CutOffShortOfItsLength", cutOff("length")),
        mayExist("CutOffWithoutALength", cutOff("close")),
        mayExist("EmptyBody", afterWork(0, "")),
        mayExist("UnreadableBody", afterWork(0, "<html><body>upstream sent garbage")),
        mayExist("JsonWithoutCode", afterWork(0, "{\"data\":1234}")),
        mayExist("RequestTimeout408", afterWork(408, kProxyPage)),
        mayExist("ServerError500", afterWork(500, kProxyPage)),
        mayExist("NotImplemented501", afterWork(501, kProxyPage)),
        mayExist("BadGateway502", afterWork(502, kProxyPage)),
        mayExist("Unavailable503", afterWork(503, kProxyPage)),
        mayExist("GatewayTimeout504", afterWork(504, kProxyPage)),
        mayExist("UnknownError520", afterWork(520, kProxyPage)),
        mayExist("WebServerDown521", afterWork(521, kProxyPage)),
        mayExist("ConnectionTimedOut522", afterWork(522, kProxyPage)),
        mayExist("OriginUnreachable523", afterWork(523, kProxyPage)),
        mayExist("ATimeoutOccurred524", afterWork(524, kProxyPage)),
        mayExist("AnsweredAfterTheTimeOut", late()),
        {"CodeZeroDataNull", withData("null"), Outcome::NoId, 0, "", true},
        {"CodeZeroIdZero", withData("0"), Outcome::NoId, 0, "", true},
        {"CodeZeroIdNoNumber", withData("\"abc\""), Outcome::NoId, 0, "", true},
        {"Forbidden403", instead(403, kProxyPage), Outcome::Refused, 403, "", false},
        {"NotFound404", instead(404, kProxyPage), Outcome::Refused, 404, "", false},
        {"RefusedWithItsMessage", instead(0, "{\"code\":1,\"msg\":\"课程名称不合规\"}"), Outcome::Refused, 0,
         "课程名称不合规", false},
    };

    // The course list of a window, as the table's tests look at it.
    class CreateAnswerTest : public ::testing::TestWithParam<CreateAnswer>
    {
    protected:
        CreateAnswerTest()
        {
            env.signInDemo();
            QUser::setCreateTimeout(1);
        }
        ~CreateAnswerTest() override
        {
            QUser::setCreateTimeout(0);
            if (env.server())
                env.server()->releaseHeld();
        }

        // Ids of the server's courses titled `title`.
        QStringList serverIdsOf(const QString &title) const
        {
            QStringList ids;
            for (const auto &course : env.server()->courses())
                if (course["title"].asString() == title.toStdString())
                    ids << QString::number(course["id"].asInt64());
            return ids;
        }
        // Those not among `before`.
        QStringList newIds(const QString &title, const QStringList &before) const
        {
            QStringList ids;
            for (const QString &id : serverIdsOf(title))
                if (!before.contains(id))
                    ids << id;
            return ids;
        }
        QStringList serverIds() const
        {
            QStringList ids;
            for (const auto &course : env.server()->courses())
                ids << QString::number(course["id"].asInt64());
            ids.sort();
            return ids;
        }
        int listRequests() const { return static_cast<int>(env.server()->requests("Teacher/teacherVideoList").size()); }

        // After the answer: the reloads it calls for have come and been shown, and no more.
        void expectReloads(QListWidget *list, int reloads)
        {
            if (reloads > 0)
            {
                // The second reload comes when the window's wait (2 s here) is over.
                EXPECT_TRUE(testsupport::waitUntil([&]() { return listRequests() >= reloads; }, 15000)) << listRequests();
                env.deliverPendingReplies();
                EXPECT_TRUE(testsupport::waitUntil([&]() { return sortedIds(list, Qt::StatusTipRole) == serverIds(); }, 5000))
                    << sortedIds(list, Qt::StatusTipRole).join(QLatin1Char(',')).toStdString();
            }
            else
            {
                // A refusal or a plain success: nothing comes after the window's wait either.
                testsupport::waitUntil([]() { return false; }, QUiHelper::courseCreateWaitMs() + 500);
                env.deliverPendingReplies();
            }
            EXPECT_EQ(listRequests(), reloads);
        }

        UiTestEnv env;
    };

    // How the window stood when the box came up.
    struct AtTheBox
    {
        bool seen = false;
        bool chosen = false;
        bool nextOpen = false;
    };
}

// The settings dialog, a course chosen before, a course of the same name on the server: the
// box's text, the list asked for again at once and when the wait is over, one course made,
// and after an answer that leaves the creation open no course chosen and "下一步" closed.
TEST_P(CreateAnswerTest, SettingsDialog)
{
    const CreateAnswer &a = GetParam();
    QConfigureDialog dialog;
    QListWidget *list = courseList(&dialog);
    QPushButton *next = dialog.findChild<QPushButton *>(QStringLiteral("btnNext"));
    dialog.show();
    ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == 2; }, 5000));
    list->setCurrentRow(1);
    const QString before = dialog.config().courseId();
    ASSERT_FALSE(before.isEmpty());
    const QStringList namesakes = serverIdsOf(kTakenName);
    ASSERT_EQ(namesakes.size(), 1);
    env.deliverPendingReplies();
    env.server()->clearRequests();

    env.server()->setFault("Video/CreateVideo", a.fault);
    CreateAnswers answers(kTakenName);
    AtTheBox box;
    answers.atBox = [&]() {
        box.seen = true;
        box.chosen = list->currentItem() != nullptr || !dialog.config().courseId().isEmpty();
        box.nextOpen = next->isEnabled();
    };
    dialog.findChild<QPushButton *>(QStringLiteral("btnCreateCourse"))->click();
    if (a.outcome == Outcome::Created)
        ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == 3; }, 10000));
    else
        ASSERT_TRUE(testsupport::waitUntil([&]() { return !answers.messages.isEmpty(); }, 20000));
    EXPECT_EQ(joined(answers.messages), a.text().toStdString());
    EXPECT_FALSE(dialog.isCreatingCourse());
    if (a.unsure())
    {
        ASSERT_TRUE(box.seen);
        EXPECT_FALSE(box.chosen) << "the course chosen before is not the one being made";
        EXPECT_FALSE(box.nextOpen);
    }

    expectReloads(list, a.unsure() ? 2 : 0);
    const QStringList made = newIds(kTakenName, namesakes);
    EXPECT_EQ(made.size(), a.made ? 1 : 0) << made.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(env.server()->requests("Video/CreateVideo").size(), 1u);
    switch (a.outcome)
    {
    case Outcome::Created:
        ASSERT_NE(list->currentItem(), nullptr);
        EXPECT_EQ(list->currentItem()->data(Qt::StatusTipRole).toString(), made.value(0));
        EXPECT_EQ(dialog.config().courseId(), made.value(0));
        EXPECT_TRUE(next->isEnabled());
        break;
    case Outcome::Refused:
        EXPECT_EQ(list->currentRow(), 1);
        EXPECT_EQ(dialog.config().courseId(), before);
        EXPECT_TRUE(next->isEnabled());
        break;
    case Outcome::MayExist:
    case Outcome::NoId:
        // Two courses of that name: which one is meant is the teacher's to say.
        EXPECT_EQ(list->currentItem(), nullptr);
        EXPECT_TRUE(dialog.config().courseId().isEmpty());
        EXPECT_FALSE(next->isEnabled());
        break;
    }

    // An answer held back past the time-out, once it comes, changes nothing and says nothing.
    env.server()->releaseHeld();
    env.deliverPendingReplies();
    EXPECT_EQ(joined(answers.messages), a.text().toStdString());
    EXPECT_EQ(sortedIds(list, Qt::StatusTipRole), serverIds());
    EXPECT_EQ(list->currentItem() == nullptr, a.unsure());
}

// The main window's course page: the same texts and reloads, and after an answer that leaves
// the creation open no current course (videos added now would be given it).
TEST_P(CreateAnswerTest, MainWindow)
{
    const CreateAnswer &a = GetParam();
    QMainWidget window;
    QListWidget *list = window.form().listWidgetCourse;
    window.onBtnRefresh();
    ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == 2; }, 5000));
    list->setCurrentRow(1);
    const QString before = list->currentItem()->data(Qt::StatusTipRole).toString();
    const QStringList namesakes = serverIdsOf(kTakenName);
    env.deliverPendingReplies();
    env.server()->clearRequests();

    env.server()->setFault("Video/CreateVideo", a.fault);
    CreateAnswers answers(kTakenName);
    AtTheBox box;
    answers.atBox = [&]() {
        box.seen = true;
        box.chosen = list->currentItem() != nullptr;
    };
    window.onBtnCreateCourse();
    if (a.outcome == Outcome::Created)
        ASSERT_TRUE(testsupport::waitUntil([&]() { return list->findItems(kTakenName, Qt::MatchExactly).size() == 2; }, 10000));
    else
        ASSERT_TRUE(testsupport::waitUntil([&]() { return !answers.messages.isEmpty(); }, 20000));
    EXPECT_EQ(joined(answers.messages), a.text().toStdString());
    if (a.unsure())
    {
        ASSERT_TRUE(box.seen);
        EXPECT_FALSE(box.chosen) << "the course chosen before is not the one being made";
    }

    expectReloads(list, a.unsure() ? 2 : a.outcome == Outcome::Created ? 1 : 0);
    const QStringList made = newIds(kTakenName, namesakes);
    EXPECT_EQ(made.size(), a.made ? 1 : 0) << made.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(env.server()->requests("Video/CreateVideo").size(), 1u);
    QListWidgetItem *current = list->currentItem();
    switch (a.outcome)
    {
    case Outcome::Created:
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->data(Qt::StatusTipRole).toString(), made.value(0));
        break;
    case Outcome::Refused:
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->data(Qt::StatusTipRole).toString(), before);
        break;
    case Outcome::MayExist:
    case Outcome::NoId:
        EXPECT_EQ(current, nullptr);
        break;
    }

    env.server()->releaseHeld();
    env.deliverPendingReplies();
    EXPECT_EQ(joined(answers.messages), a.text().toStdString());
    EXPECT_EQ(list->currentItem() == nullptr, a.unsure());
}

INSTANTIATE_TEST_SUITE_P(Answers, CreateAnswerTest, ::testing::ValuesIn(kCreateAnswers),
                         [](const ::testing::TestParamInfo<CreateAnswer> &info) { return std::string(info.param.name); });

namespace
{
    // After an answer that leaves the creation open: which course the window holds once both
    // reloads are in.
    struct AfterUnsure
    {
        const char *name;
        bool made;          // the server makes the course
        bool nameTaken;     // a course of that name is there already
        bool teacherPicks;  // the teacher picks the second row before the late reload
        const char *chosen; // "none", "made" (the course of the name sent), "picked"
    };

    const AfterUnsure kAfterUnsure[] = {
        {"NotMadeNothingChosen", false, false, false, "none"},
        {"MadeAndOnlyOneOfItsNameChosen", true, false, false, "made"},
        {"MadeButItsNameTwiceNothingChosen", true, true, false, "none"},
        {"TeachersPickKeptByTheLateReload", false, false, true, "picked"},
    };

    // A click on the row as a teacher makes it.
    void clickRow(QListWidget *list, int row)
    {
        QListWidgetItem *item = list->item(row);
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(item).center());
    }
}

// The settings dialog: "下一步" stays closed while no course is chosen, and a course is chosen
// only by the teacher or when the list has exactly one of the name sent.
TEST_F(CourseCreation, SettingsDialogChoosesNoCourseForTheTeacherAfterAnUnsureAnswer)
{
    QUser::setCreateTimeout(1);
    for (const AfterUnsure &c : kAfterUnsure)
    {
        SCOPED_TRACE(c.name);
        QConfigureDialog dialog;
        QListWidget *list = courseList(&dialog);
        QPushButton *next = dialog.findChild<QPushButton *>(QStringLiteral("btnNext"));
        dialog.show();
        ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == static_cast<int>(env.server()->courses().size()); }, 5000));
        env.deliverPendingReplies();
        list->setCurrentRow(0);
        env.server()->clearRequests();

        const QString name = c.nameTaken ? kTakenName : QStringLiteral("未定的课程 %1").arg(QLatin1String(c.name));
        env.server()->setFault("Video/CreateVideo", c.made ? afterWork(502, kProxyPage) : instead(502, kProxyPage));
        CreateAnswers answers(name);
        dialog.findChild<QPushButton *>(QStringLiteral("btnCreateCourse"))->click();
        ASSERT_TRUE(testsupport::waitUntil([&]() { return !answers.messages.isEmpty(); }, 20000));
        ASSERT_TRUE(testsupport::waitUntil([&]() { return env.server()->requests("Teacher/teacherVideoList").size() == 1; }, 5000));
        env.deliverPendingReplies();
        ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == static_cast<int>(env.server()->courses().size()); }, 5000));

        QString picked;
        if (c.teacherPicks)
        {
            EXPECT_EQ(list->currentItem(), nullptr);
            EXPECT_FALSE(next->isEnabled());
            // Return goes nowhere either.
            dialog.onEnter();
            EXPECT_EQ(dialog.findChild<QStackedWidget *>(QStringLiteral("stackedWidgetConfigure"))->currentIndex(), 0);
            clickRow(list, 1);
            picked = list->item(1)->data(Qt::StatusTipRole).toString();
            EXPECT_TRUE(next->isEnabled());
        }
        ASSERT_TRUE(testsupport::waitUntil([&]() { return env.server()->requests("Teacher/teacherVideoList").size() == 2; }, 15000));
        env.deliverPendingReplies();
        ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == static_cast<int>(env.server()->courses().size()); }, 5000));

        const std::string chosen = c.chosen;
        if (chosen == "none")
        {
            EXPECT_EQ(list->currentItem(), nullptr);
            EXPECT_TRUE(dialog.config().courseId().isEmpty());
            EXPECT_FALSE(next->isEnabled());
            next->click();
            EXPECT_EQ(dialog.findChild<QStackedWidget *>(QStringLiteral("stackedWidgetConfigure"))->currentIndex(), 0);
            // The teacher picks one: going on is open again, with that course.
            clickRow(list, 0);
            EXPECT_TRUE(next->isEnabled());
            EXPECT_EQ(dialog.config().courseId(), list->item(0)->data(Qt::StatusTipRole).toString());
        }
        else
        {
            ASSERT_NE(list->currentItem(), nullptr);
            if (chosen == "picked")
                EXPECT_EQ(list->currentItem()->data(Qt::StatusTipRole).toString(), picked);
            else
                EXPECT_EQ(list->currentItem()->data(Qt::UserRole).toString(), name);
            EXPECT_EQ(dialog.config().courseId(), list->currentItem()->data(Qt::StatusTipRole).toString());
            EXPECT_TRUE(next->isEnabled());
        }
        dialog.close();
    }
}

// The main window's course page: after such an answer its list has no current course, so that
// videos added now are not given the one chosen before, until the teacher picks one or the list
// has exactly one course of the name sent.
TEST_F(CourseCreation, MainWindowChoosesNoCourseForTheTeacherAfterAnUnsureAnswer)
{
    QUser::setCreateTimeout(1);
    QMainWidget window;
    QListWidget *list = window.form().listWidgetCourse;
    for (const AfterUnsure &c : kAfterUnsure)
    {
        SCOPED_TRACE(c.name);
        window.onBtnRefresh();
        ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == static_cast<int>(env.server()->courses().size()); }, 5000));
        env.deliverPendingReplies();
        list->setCurrentRow(0);
        env.server()->clearRequests();

        const QString name = c.nameTaken ? kTakenName : QStringLiteral("主窗口未定的课程 %1").arg(QLatin1String(c.name));
        env.server()->setFault("Video/CreateVideo", c.made ? afterWork(502, kProxyPage) : instead(502, kProxyPage));
        CreateAnswers answers(name);
        window.onBtnCreateCourse();
        ASSERT_TRUE(testsupport::waitUntil([&]() { return !answers.messages.isEmpty(); }, 20000));
        ASSERT_TRUE(testsupport::waitUntil([&]() { return env.server()->requests("Teacher/teacherVideoList").size() == 1; }, 5000));
        env.deliverPendingReplies();
        ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == static_cast<int>(env.server()->courses().size()); }, 5000));

        QString picked;
        if (c.teacherPicks)
        {
            EXPECT_EQ(list->currentItem(), nullptr);
            clickRow(list, 1);
            picked = list->item(1)->data(Qt::StatusTipRole).toString();
        }
        ASSERT_TRUE(testsupport::waitUntil([&]() { return env.server()->requests("Teacher/teacherVideoList").size() == 2; }, 15000));
        env.deliverPendingReplies();
        ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == static_cast<int>(env.server()->courses().size()); }, 5000));

        const std::string chosen = c.chosen;
        if (chosen == "none")
        {
            EXPECT_EQ(list->currentItem(), nullptr);
            // The teacher picks one: it stays chosen through the next reload.
            clickRow(list, 0);
            picked = list->item(0)->data(Qt::StatusTipRole).toString();
            ASSERT_NE(list->currentItem(), nullptr);
        }
        else if (chosen == "picked")
        {
            ASSERT_NE(list->currentItem(), nullptr);
            EXPECT_EQ(list->currentItem()->data(Qt::StatusTipRole).toString(), picked);
        }
        else
        {
            ASSERT_NE(list->currentItem(), nullptr);
            EXPECT_EQ(list->currentItem()->text(), name);
        }
    }
}

// Which failed answers leave the creation open: everything that may have reached the server
// and lost its answer; not a refusal, nor a request that never left.
TEST(CourseCreationText, OnlyAnswersThatMayHaveReachedTheServerLeaveTheCourseOpen)
{
    struct Case
    {
        QString message;
        bool open;
    };
    const Case cases[] = {
        {HRequest::errorText(3), true},    // a body that is not the envelope
        {HRequest::errorText(18), true},   // cut short of its length
        {HRequest::errorText(28), true},   // time-out
        {HRequest::errorText(52), true},   // nothing came back
        {HRequest::errorText(56), true},   // broken off while receiving
        {HRequest::errorText(201), true},
        {HRequest::errorText(303), true},
        {HRequest::errorText(408), true},
        {HRequest::errorText(500), true},
        {HRequest::errorText(524), true},
        {HRequest::errorText(599), true},
        {HRequest::errorText(-1), false},  // no transfer could be set up
        {HRequest::errorText(6), false},   // no such host
        {HRequest::errorText(7), false},   // no connection
        {HRequest::errorText(35), false},  // no TLS session
        {HRequest::errorText(400), false},
        {HRequest::errorText(403), false},
        {HRequest::errorText(404), false},
        {HRequest::errorText(429), false},
        {QStringLiteral("课程名称不合规"), false}, // the server's own "msg"
        {QString(), false},
        // Looks like the transport's text, but the server wrote it.
        {QStringLiteral("网络连接失败：(500)课程名称不合规"), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QUiHelper::mayHaveBeenDone(c.message), c.open) << c.message.toStdString();
}
// A server that makes the course only after the creation has timed out: the list asked for
// at the time-out does not have it yet; the one asked for when the dialog's wait is over does.
TEST_F(CourseCreation, SettingsDialogListsACourseASlowServerMadeAfterTheTimeOut)
{
    // A time-out of 3 s, a wait of 6 s.
    QUser::setCreateTimeout(3);
    QConfigureDialog dialog;
    QListWidget *list = courseList(&dialog);
    dialog.show();
    ASSERT_TRUE(testsupport::waitUntil([&]() { return list->count() == 2; }, 5000));
    const size_t before = env.server()->requests("Teacher/teacherVideoList").size();

    Fault slow;
    slow.holdWork = true;
    slow.count = 1;
    env.server()->setFault("Video/CreateVideo", slow);
    const QString name = QStringLiteral("慢慢创建的课程");
    CreateAnswers answers(name);
    dialog.findChild<QPushButton *>(QStringLiteral("btnCreateCourse"))->click();
    ASSERT_TRUE(testsupport::waitUntil([&]() { return !answers.messages.isEmpty(); }, 20000));
    EXPECT_EQ(joined(answers.messages), kMayExist.toStdString());
    ASSERT_TRUE(testsupport::waitUntil(
        [&]() { return env.server()->requests("Teacher/teacherVideoList").size() == before + 1; }, 5000));
    EXPECT_EQ(serverCourses(name.toStdString()), 0) << "not made yet";
    EXPECT_EQ(env.server()->held(), 1);

    // The server gets on with it now, and answers a client that no longer listens.
    env.server()->releaseHeld();
    ASSERT_TRUE(testsupport::waitUntil([&]() { return serverCourses(name.toStdString()) == 1; }, 5000));
    ASSERT_TRUE(testsupport::waitUntil([&]() {
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(Qt::UserRole).toString() == name)
                return true;
        return false;
    }, 20000)) << list->count();
    EXPECT_EQ(env.server()->requests("Teacher/teacherVideoList").size(), before + 2);
    EXPECT_EQ(list->count(), 3);
    EXPECT_EQ(env.server()->requests("Video/CreateVideo").size(), 1u);
    EXPECT_EQ(joined(answers.messages), kMayExist.toStdString()) << "the late list comes without a box";
}

// The same on the main window's course page: its list is loaded again when the wait is over.
TEST_F(CourseCreation, MainWindowListsACourseASlowServerMadeAfterTheTimeOut)
{
    QUser::setCreateTimeout(3);
    QMainWidget window;
    QListWidget *list = window.form().listWidgetCourse;
    const size_t before = env.server()->requests("Teacher/teacherVideoList").size();
    Fault slow;
    slow.holdWork = true;
    slow.count = 1;
    env.server()->setFault("Video/CreateVideo", slow);
    const QString name = QStringLiteral("主窗口慢慢创建的课程");
    CreateAnswers answers(name);
    window.onBtnCreateCourse();
    ASSERT_TRUE(testsupport::waitUntil([&]() { return !answers.messages.isEmpty(); }, 20000));
    EXPECT_EQ(joined(answers.messages), kMayExist.toStdString());
    ASSERT_TRUE(testsupport::waitUntil(
        [&]() { return env.server()->requests("Teacher/teacherVideoList").size() == before + 1; }, 5000));
    EXPECT_EQ(serverCourses(name.toStdString()), 0) << "not made yet";

    env.server()->releaseHeld();
    ASSERT_TRUE(testsupport::waitUntil([&]() { return serverCourses(name.toStdString()) == 1; }, 5000));
    ASSERT_TRUE(testsupport::waitUntil([&]() { return !list->findItems(name, Qt::MatchExactly).isEmpty(); }, 20000))
        << list->count();
    EXPECT_EQ(env.server()->requests("Teacher/teacherVideoList").size(), before + 2);
    EXPECT_EQ(env.server()->requests("Video/CreateVideo").size(), 1u);
}
