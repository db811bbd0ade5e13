// PINs, the profile record and the active-profile store.
#include "services/pin.h"
#include "services/row.h"
#include "services/user_service.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace palomir;

class TestProfiles : public QObject {
    Q_OBJECT

private slots:
    void init();
    void isValidPin_data();
    void isValidPin();
    void hashPinIsTheSharedFormat_data();
    void hashPinIsTheSharedFormat();
    void verifyPin_data();
    void verifyPin();
    void profileFromRow_data();
    void profileFromRow();
    void storeRoundTrip();
    void storeRemovesAbsentKeys();
    void clearForgetsEverything();

private:
    QTemporaryDir m_dir;
};

// ProfileStore is static and keeps its values from test to test. Deleting the file, attaching
// fresh preferences and loading from them brings it back to no active profile before each test and
// data row.
void TestProfiles::init() {
    QFile::remove(m_dir.filePath("prefs.ini"));
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    ProfileStore::load();
}

// Exactly four ASCII digits. The full-width and Arabic-Indic rows are digits to Unicode, so a test
// such as QChar::isDigit would accept them. The line break is there because $ in a regular
// expression also matches just before a final newline.
void TestProfiles::isValidPin_data() {
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("valid");
    QTest::newRow("four digits") << "0123" << true;
    QTest::newRow("three") << "123" << false;
    QTest::newRow("five") << "12345" << false;
    QTest::newRow("letter") << "12a4" << false;
    QTest::newRow("line break") << "1234\n" << false;
    QTest::newRow("space") << " 123" << false;
    QTest::newRow("full-width digits") << QString::fromUtf8("１２３４") << false;
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("١٢٣٤") << false;
    QTest::newRow("empty") << "" << false;
}

void TestProfiles::isValidPin() {
    QFETCH(QString, pin);
    QFETCH(bool, valid);
    // Needs the namespace, because inside the class the plain name means this test slot.
    QCOMPARE(palomir::isValidPin(pin), valid);
}

// A PIN is hashed as SHA-256 over a fixed prefix and the digits, written as lower-case hex. Hashes
// already stored depend on both parts, so a change to either makes them stop matching.
void TestProfiles::hashPinIsTheSharedFormat_data() {
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("hash");
    QTest::newRow("1234") << "1234"
                          << "6923814755f81522f1a4ba50fa785015d6fa362077fe50f6390644055a047680";
    // Independent of the code: sha256 of "orbix-guardian-v7:0000".
    QTest::newRow("0000") << "0000"
                          << QString::fromLatin1(
                                 QCryptographicHash::hash("orbix-guardian-v7:0000",
                                                          QCryptographicHash::Sha256)
                                     .toHex());
}

void TestProfiles::hashPinIsTheSharedFormat() {
    QFETCH(QString, pin);
    QFETCH(QString, hash);
    QCOMPARE(hashPin(pin), hash);
}

void TestProfiles::verifyPin_data() {
    const QString h1234 = "6923814755f81522f1a4ba50fa785015d6fa362077fe50f6390644055a047680";
    QTest::addColumn<QString>("pin");
    QTest::addColumn<std::optional<QString>>("hash");
    QTest::addColumn<bool>("ok");
    // A profile without a hash has no lock, so even an empty PIN passes.
    QTest::newRow("no hash opens anything") << "" << std::optional<QString>() << true;
    QTest::newRow("right pin") << "1234" << std::optional<QString>(h1234) << true;
    QTest::newRow("wrong pin") << "4321" << std::optional<QString>(h1234) << false;
    // The hash does belong to this PIN, and it is still refused: five digits are not a valid PIN,
    // whatever the hash says.
    QTest::newRow("invalid pin") << "12345" << std::optional<QString>(hashPin("12345")) << false;
    // Hashes are compared as exact text, so the same value in upper case does not match.
    QTest::newRow("upper-case hash") << "1234" << std::optional<QString>(h1234.toUpper()) << false;
    // An empty hash is not the same as none here: it matches no PIN and does not open the profile.
    QTest::newRow("empty hash") << "1234" << std::optional<QString>(QString()) << false;
}

void TestProfiles::verifyPin() {
    QFETCH(QString, pin);
    QFETCH(std::optional<QString>, hash);
    QFETCH(bool, ok);
    QCOMPARE(palomir::verifyPin(pin, hash), ok);
}

// Absent and null fields take the same defaults, but a value of the wrong type throws, as does a
// missing id. In the failing rows the other columns are never compared.
void TestProfiles::profileFromRow_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("color");
    QTest::addColumn<bool>("kids");
    QTest::addColumn<bool>("hasPin");
    QTest::addColumn<bool>("fails");
    QTest::newRow("only id") << R"({"id":"p1"})"
                             << "Perfil"
                             << "#E50914" << false << false << false;
    QTest::newRow("nulls take defaults")
        << R"({"id":"p1","name":null,"color_theme":null,"is_kids":null,"pin_hash":null})"
        << "Perfil"
        << "#E50914" << false << false << false;
    QTest::newRow("full")
        << R"({"id":"p2","name":"Léo","color_theme":"#00FF00","is_kids":true,"avatar_url":"icon:pets","pin_hash":"ab"})"
        << "Léo"
        << "#00FF00" << true << true << false;
    // hasPin() treats an empty hash like a missing one.
    QTest::newRow("empty hash is no pin") << R"({"id":"p3","pin_hash":""})"
                                          << "Perfil"
                                          << "#E50914" << false << false << false;
    QTest::newRow("no id") << R"({"name":"x"})"
                           << ""
                           << "" << false << false << true;
    // A number is not turned into text, so an id of 5 fails like a missing one.
    QTest::newRow("numeric id") << R"({"id":5})"
                                << ""
                                << "" << false << false << true;
    QTest::newRow("kids as text") << R"({"id":"p","is_kids":"true"})"
                                  << ""
                                  << "" << false << false << true;
}

void TestProfiles::profileFromRow() {
    QFETCH(QString, row);
    QFETCH(QString, name);
    QFETCH(QString, color);
    QFETCH(bool, kids);
    QFETCH(bool, hasPin);
    QFETCH(bool, fails);
    auto json = QJsonDocument::fromJson(row.toUtf8()).object();
    if (fails) {
        QVERIFY_THROWS_EXCEPTION(TypeError, Profile::fromRow(json));
        return;
    }
    auto p = Profile::fromRow(json);
    QCOMPARE(p.name, name);
    QCOMPARE(p.color_theme, color);
    QCOMPARE(p.is_kids, kids);
    QCOMPARE(p.hasPin(), hasPin);
}

void TestProfiles::storeRoundTrip() {
    Profile p;
    p.id = "p9";
    p.name = "Ana";
    p.color_theme = "#123456";
    p.is_kids = true;
    p.avatar_url = "icon:face";
    p.pin_hash = hashPin("1234");
    ProfileStore::set(p);
    QCOMPARE(ProfileStore::activeName, std::optional<QString>("Ana"));
    // Emptied in memory only, so the id checked below can only have come from the file.
    ProfileStore::activeId.reset();
    ProfileStore::load(); // as a restart would
    QCOMPARE(ProfileStore::activeId, std::optional<QString>("p9"));
    QCOMPARE(ProfileStore::activeColor, std::optional<QString>("#123456"));
    QCOMPARE(ProfileStore::activeAvatar, std::optional<QString>("icon:face"));
    QCOMPARE(ProfileStore::activeKids, true);
    QCOMPARE(ProfileStore::activePinHash, p.pin_hash);
    // Reads the file through a second QSettings to check the key names themselves. Saved
    // preferences are found by these names, so renaming one would lose the profile at the next
    // start.
    QSettings raw(m_dir.filePath("prefs.ini"), QSettings::IniFormat);
    QCOMPARE(raw.value("active_profile_id").toString(), QString("p9"));
    QCOMPARE(raw.value("active_profile_pin").toString(), *p.pin_hash);
}

// The second profile has neither avatar nor PIN. Its keys must be removed and not just left
// unwritten, or the next load would give profile b the avatar and PIN of profile a.
void TestProfiles::storeRemovesAbsentKeys() {
    Profile locked;
    locked.id = "a";
    locked.avatar_url = "icon:star";
    locked.pin_hash = hashPin("1111");
    ProfileStore::set(locked);
    Profile open;
    open.id = "b";
    ProfileStore::set(open);
    QSettings raw(m_dir.filePath("prefs.ini"), QSettings::IniFormat);
    QVERIFY(!raw.contains("active_profile_avatar"));
    QVERIFY(!raw.contains("active_profile_pin"));
    QCOMPARE(raw.value("active_profile_id").toString(), QString("b"));
}

void TestProfiles::clearForgetsEverything() {
    Profile p;
    p.id = "x";
    p.is_kids = true;
    ProfileStore::set(p);
    ProfileStore::clear();
    QVERIFY(!ProfileStore::activeId);
    // clear() has emptied the values in memory; loading again shows that the file was emptied too
    // and the profile does not return after a restart.
    ProfileStore::load();
    QVERIFY(!ProfileStore::activeId);
    QCOMPARE(ProfileStore::activeKids, false);
    QSettings raw(m_dir.filePath("prefs.ini"), QSettings::IniFormat);
    // No key at all may remain, which also covers the ones not named in this test.
    QVERIFY(raw.allKeys().isEmpty());
}

QTEST_GUILESS_MAIN(TestProfiles)
#include "tst_profiles.moc"
