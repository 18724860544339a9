// A bare window in place of Plasma's system dialog (org.kde.plasma.workspace
// ships it with the whole Plasma workspace): KDE's portal builds its dialog
// even for a screenshot without interaction, and answers only once it has
// one. Nothing here is ever shown to anyone.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

Window {
    id: root
    property string mainText: title
    property string subtitle: ""
    property string iconName: ""
    property list<QtObject> actions
    property bool acceptable: true
    property int standardButtons: DialogButtonBox.NoButton
    property alias dialogButtonBox: buttons
    default property alias content: body.data
    signal accept()
    signal reject()
    function present() {}
    Item { id: body; anchors.fill: parent }
    DialogButtonBox { id: buttons; standardButtons: root.standardButtons }
}
