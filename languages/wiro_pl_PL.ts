<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pl_PL">
<context>
    <name>Updater_Changelog_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Wiro IM update</source>
        <translation>Aktualizacja Wiro IM</translation>
    </message>
    <message>
        <source>Wiro instant messenger update is available. Do you wish to download it now?</source>
        <translation>Dostępna jest aktualizacja komunikatora Wiro. Czy chcesz ją teraz pobrać?</translation>
    </message>
    <message>
        <source>Show changelog</source>
        <translation>Pokaż listę zmian</translation>
    </message>
    <message>
        <source>Download now</source>
        <translation>Pobierz teraz</translation>
    </message>
    <message>
        <source>Download later</source>
        <translation>Pobierz później</translation>
    </message>
</context>
<context>
    <name>Updater_Download_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Wiro IM update</source>
        <translation>Aktualizacja Wiro IM</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Pobieranie...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Anuluj</translation>
    </message>
</context>
<context>
    <name>Updater_Install_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Wiro IM update</source>
        <translation>Aktualizacja Wiro IM</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>Instalacja...</translation>
    </message>
</context>
<context>
    <name>Updater_Summary_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Installation complete</source>
        <translation>Aktualizacje zainstalowane pomyślnie</translation>
    </message>
    <message>
        <source>To complete the update process please restart Wiro instant messenger.</source>
        <translation>By zakończyć proces instalacji należy uruchomić ponownie komunikator.</translation>
    </message>
    <message>
        <source>View details</source>
        <translation>Pokaż szczegóły</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Zamknij</translation>
    </message>
</context>
<context>
    <name>WiroDownloadDialog</name>
    <message>
        <source>Update</source>
        <extracomment>The title of the download&apos;s error box, as the title of the updater&apos;s other boxes.</extracomment>
        <translation>Aktualizuj</translation>
    </message>
</context>
<context>
    <name>translation</name>
    <message>
        <source>No updates available.</source>
        <translation>Brak nowych aktualizacji.</translation>
    </message>
    <message>
        <source>Detected symlinks to qt library. Aborting updater!</source>
        <translation>Wykryto dowiązania symboliczne do biblioteki Qt. Aktualizacja przerwana!</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Couldn&apos;t connect to update server. Check your internet connection.</source>
        <translation>Nie można nawiązać połączenia z serwerem aktualizacji. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>An error occured while comunicating update server. Check your internet connection.</source>
        <translation>Wystąpił błąd podczas komunikacji z serwerem aktualizacji. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>Check updates</source>
        <translation>Sprawdź aktualizacje</translation>
    </message>
    <message>
        <source>Failed installing package </source>
        <translation>Błąd podczas instalowania paczki </translation>
    </message>
    <message>
        <source>An error occured while rolling back update progress. Software may not work properly. Try reinstalling whole application</source>
        <translation>Wystąpił błąd podczas cofania aktualizacji. Program może nie działać poprawnie. Spróbuj zainstalować całą aplikację ponownie</translation>
    </message>
    <message>
        <source>Cannot run update!</source>
        <translation>Nie można przeprowadzić aktualizacji!</translation>
    </message>
    <message>
        <source>Unable to open update archive</source>
        <translation>Nie można otworzyć archiwum aktualizacji</translation>
    </message>
    <message>
        <source>Cannot read file from archive!</source>
        <translation>Nie można odczytać pliku z archiwum!</translation>
    </message>
    <message>
        <source>Wrong project!</source>
        <translation>Niewłaściwy projekt!</translation>
    </message>
    <message>
        <source>Wrong name!</source>
        <translation>Niewłaściwa nazwa!</translation>
    </message>
    <message>
        <source>Wrong type!</source>
        <translation>Niewłaściwy typ!</translation>
    </message>
    <message>
        <source>Cannot copy file %1 to %2!</source>
        <translation>Nie można skopiować pliku %1 do %2!</translation>
    </message>
    <message>
        <source>Cannot extract update file (%1)!</source>
        <translation>Nie można rozpakować pliku aktualizacji (%1)!</translation>
    </message>
    <message>
        <source>Cannot create file %1 (%2)</source>
        <translation>Nie można utworzyć pliku %1 (%2)</translation>
    </message>
    <message>
        <source>Show changelog</source>
        <translation>Pokaż listę zmian</translation>
    </message>
    <message>
        <source>Hide changelog</source>
        <translation>Ukryj listę zmian</translation>
    </message>
    <message>
        <source>Installation failed</source>
        <translation>Aktualizacja nie powiodła się</translation>
    </message>
    <message>
        <source>Please reinstall application with package from official web page</source>
        <translation>Zainstaluj aplikację ponownie z pakietu pobranego z oficjalnej strony internetowej</translation>
    </message>
    <message>
        <source>Error %1 (%2) while downloading %3</source>
        <translation>Błąd %1 (%2) podczas pobierania %3</translation>
    </message>
    <message>
        <source>The installation cannot be prepared: %1</source>
        <translation>Nie można przygotować instalacji: %1</translation>
    </message>
    <message>
        <source>The update&apos;s manifest is missing: %1</source>
        <translation>Brak manifestu aktualizacji: %1</translation>
    </message>
    <message>
        <source>An interrupted update was taken back.</source>
        <translation>Przerwana aktualizacja została wycofana.</translation>
    </message>
    <message>
        <source>The fix-up script did not finish in time and was stopped.</source>
        <translation>Skrypt naprawczy nie zakończył się w wyznaczonym czasie i został zatrzymany.</translation>
    </message>
    <message>
        <source>The update %1 is not signed by the publisher.</source>
        <translation>Aktualizacja %1 nie jest podpisana przez wydawcę.</translation>
    </message>
    <message>
        <source>The update %1 is not the one the publisher signed.</source>
        <translation>Aktualizacja %1 nie jest tą, którą podpisał wydawca.</translation>
    </message>
    <message>
        <source>The package %1 is not the one the publisher signed.</source>
        <translation>Paczka %1 nie jest tą, którą podpisał wydawca.</translation>
    </message>
    <message>
        <source>The update %1 is older than the one installed.</source>
        <translation>Aktualizacja %1 jest starsza niż zainstalowana.</translation>
    </message>
    <message>
        <source>The publisher&apos;s key cannot be read: %1</source>
        <translation>Nie można odczytać klucza wydawcy: %1</translation>
    </message>
    <message>
        <source>The download of %1 stalled: nothing arrived for %2 seconds.</source>
        <translation>Pobieranie %1 zatrzymało się: przez %2 s nie nadeszły żadne dane.</translation>
    </message>
    <message>
        <source>The server sent a part of %1 that was not asked for.</source>
        <translation>Serwer wysłał część pakietu %1, o którą nie proszono.</translation>
    </message>
    <message>
        <source>Error while downloading %1: %2</source>
        <translation>Błąd podczas pobierania %1: %2</translation>
    </message>
    <message>
        <source>Cannot write file %1 (%2)</source>
        <translation>Nie można zapisać pliku %1 (%2)</translation>
    </message>
    <message>
        <source>The update %1 has a link that cannot be saved safely: %2</source>
        <translation>Aktualizacja %1 ma odnośnik, którego nie można bezpiecznie zapisać: %2</translation>
    </message>
    <message>
        <source>There is no temporary directory to download the updates into.</source>
        <translation>Brak katalogu tymczasowego, do którego można pobrać aktualizacje.</translation>
    </message>
    <message>
        <source>Unknown component type: %1</source>
        <translation>Nieznany typ komponentu: %1</translation>
    </message>
    <message>
        <source>Unsafe component name: %1</source>
        <translation>Niebezpieczna nazwa komponentu: %1</translation>
    </message>
    <message>
        <source>File name too long in update archive: %1</source>
        <translation>Zbyt długa nazwa pliku w archiwum aktualizacji: %1</translation>
    </message>
    <message>
        <source>Unsafe file name in update archive: %1</source>
        <translation>Niebezpieczna nazwa pliku w archiwum aktualizacji: %1</translation>
    </message>
    <message>
        <source>The update&apos;s manifest is damaged: %1 (line %2)</source>
        <translation>Opis pakietu aktualizacji jest uszkodzony: %1 (wiersz %2)</translation>
    </message>
    <message>
        <source>Update</source>
        <comment>program update</comment>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Installing package %1:</source>
        <comment>status information about currently installed package</comment>
        <translation>Zainstalowano pakiet %1:</translation>
    </message>
    <message>
        <source>Rollback update</source>
        <comment>restoring application to state before installing update</comment>
        <translation>Cofanie aktualizacji</translation>
    </message>
    <message>
        <source>An interrupted update named %1, which is no longer there. Its record was set aside in %2.</source>
        <translation>Przerwana aktualizacja dotyczyła %1, którego już nie ma. Jej zapis odłożono do %2.</translation>
    </message>
    <message>
        <source>The installation %1 cannot be locked against other runs of the updater.</source>
        <translation>Nie można zablokować instalacji %1 przed innymi uruchomieniami aktualizatora.</translation>
    </message>
    <message>
        <source>The state directory of the installation %1, or its lock, is a symbolic link or stands where a directory belongs: the updater does not keep its state there. Remove %2 and start the updater again.</source>
        <translation>Katalog stanu instalacji %1 lub jego blokada to dowiązanie symboliczne albo stoi w miejscu katalogu: aktualizator nie przechowuje tam swojego stanu. Usuń %2 i uruchom aktualizator ponownie.</translation>
    </message>
    <message>
        <source>Another update of %1 is running. Try again when it has finished.</source>
        <translation>Trwa inna aktualizacja %1. Spróbuj ponownie, gdy się zakończy.</translation>
    </message>
    <message>
        <source>The record of installed updates cannot be read: %1</source>
        <translation>Nie można odczytać zapisu zainstalowanych aktualizacji: %1</translation>
    </message>
    <message>
        <source>The updates are in place, but the updater could not record that they are complete. It completes them, or takes them back, when it starts next.</source>
        <translation>Aktualizacje zostały zainstalowane, ale aktualizator nie mógł zapisać, że są kompletne. Dokończy je lub wycofa przy następnym uruchomieniu.</translation>
    </message>
    <message>
        <source>The update server offered the update %1 more than once.</source>
        <translation>Serwer aktualizacji zaoferował aktualizację %1 więcej niż raz.</translation>
    </message>
    <message>
        <source>This installation has installed updates signed by the publisher, but the publisher&apos;s key is missing: %1. Restore the key, or reinstall the application.</source>
        <translation>Ta instalacja otrzymała aktualizacje podpisane przez wydawcę, ale brakuje klucza wydawcy: %1. Przywróć klucz albo zainstaluj aplikację ponownie.</translation>
    </message>
    <message>
        <source>The record of installed updates %1 cannot be read, so no update can be checked against it. Restore it from a backup, or remove it to accept any signed update.</source>
        <translation>Nie można odczytać zapisu zainstalowanych aktualizacji %1, więc żadnej aktualizacji nie można z nim porównać. Przywróć go z kopii zapasowej albo usuń, aby przyjmować każdą podpisaną aktualizację.</translation>
    </message>
    <message>
        <source>The texts of the update %1 are not signed by the publisher.</source>
        <translation>Opisy aktualizacji %1 nie są podpisane przez wydawcę.</translation>
    </message>
    <message>
        <source>The update server offered the update %1, which this installation did not ask for.</source>
        <translation>Serwer aktualizacji zaoferował aktualizację %1, o którą ta instalacja nie prosiła.</translation>
    </message>
    <message>
        <source>The record of the publisher&apos;s key cannot be read: %1</source>
        <translation>Nie można odczytać zapisu klucza wydawcy: %1</translation>
    </message>
    <message>
        <source>An update may not remove the publisher&apos;s key: %1</source>
        <translation>Aktualizacja nie może usunąć klucza wydawcy: %1</translation>
    </message>
    <message>
        <source>An update may replace the publisher&apos;s key only with a file that holds keys: %1</source>
        <translation>Aktualizacja może zastąpić klucz wydawcy tylko plikiem zawierającym klucze: %1</translation>
    </message>
    <message>
        <source>The download of %1 is too slow: less than %2 bytes a second arrived in %3 seconds.</source>
        <translation>Pobieranie %1 jest zbyt wolne: w ciągu %3 s docierało mniej niż %2 bajtów na sekundę.</translation>
    </message>
    <message>
        <source>An interrupted update could not be taken back: %1. Its record stays in %2. Reinstall the application, or ask for support with that record.</source>
        <translation>Nie można wycofać przerwanej aktualizacji: %1. Jej zapis pozostaje w %2. Zainstaluj aplikację ponownie albo poproś o pomoc, podając ten zapis.</translation>
    </message>
    <message>
        <source>Removed: %1</source>
        <translation>Usunięto: %1</translation>
    </message>
    <message>
        <source>The installation could not be recorded.</source>
        <translation>Nie można było zapisać instalacji.</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>Every update was taken back: your installation is unchanged.</source>
        <translation>Wszystkie aktualizacje wycofano: twoja instalacja pozostała bez zmian.</translation>
    </message>
    <message>
        <source>These files could not be put back: %1</source>
        <translation>Tych plików nie udało się przywrócić: %1</translation>
    </message>
    <message>
        <source>Cannot back up file %1!</source>
        <translation>Nie można zachować kopii pliku %1!</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Abort</source>
        <translation>Przerwij</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Ponów</translation>
    </message>
    <message>
        <source>Your installation is unchanged. Try again later.</source>
        <translation>Twoja instalacja pozostała bez zmian. Spróbuj ponownie później.</translation>
    </message>
    <message>
        <source>Your installation is unchanged: the updates were taken back. You can go on using the messenger and try again later.</source>
        <translation>Twoja instalacja pozostała bez zmian: aktualizacje wycofano. Możesz dalej korzystać z komunikatora i spróbować ponownie później.</translation>
    </message>
    <message>
        <source>Start the updater again: it completes the updates, or takes them back.</source>
        <translation>Uruchom aktualizator ponownie: dokończy aktualizacje albo je wycofa.</translation>
    </message>
    <message>
        <source>The installed file %1 is not the one this update was made for.</source>
        <translation>Zainstalowany plik %1 nie jest tym, dla którego przygotowano tę aktualizację.</translation>
    </message>
</context>
</TS>
