// Keeps text from outside the page (module names, error texts, versions) out
// of the browser's HTML parser: every way the page could hand a string to it
// is refused, however the property or the document is named. Names are
// followed through constants and aliases (`const d = document`,
// ``el[`innerHTML`]``), which a selector on the syntax alone cannot do.

const MESSAGE = "Render text, not HTML.";
const HTML_PROPERTIES = new Set(["innerHTML", "outerHTML"]);
const HTML_METHODS = new Set(["insertAdjacentHTML", "setHTMLUnsafe", "createContextualFragment", "parseHTMLUnsafe"]);
const DOCUMENT_WRITERS = new Set(["write", "writeln"]);
// Members that hold a document: `w.document`, `frame.contentDocument`,
// `el.ownerDocument`.
const DOCUMENT_MEMBERS = new Set(["document", "contentDocument", "ownerDocument"]);
// How far an alias is followed (`const a = document; const b = a; …`).
const MAX_ALIAS_DEPTH = 16;

function findVariable(scope, name) {
  for (let current = scope; current; current = current.upper) {
    const variable = current.set.get(name);
    if (variable) return variable;
  }
  return null;
}

function unwrap(node) {
  let current = node;
  while (current) {
    if (current.type === "ChainExpression" || current.type === "TSNonNullExpression") current = current.expression;
    else if (current.type === "TSAsExpression" || current.type === "TSSatisfiesExpression")
      current = current.expression;
    else if (current.type === "TSTypeAssertion") current = current.expression;
    else if (current.type === "SequenceExpression") current = current.expressions.at(-1);
    else return current;
  }
  return current;
}

// The writes that give a variable its values: its initialiser and every
// later assignment.
function assignedValues(variable) {
  const values = [];
  for (const reference of variable.references) {
    if (reference.isWrite() && reference.writeExpr) values.push(reference.writeExpr);
  }
  return values;
}

function isDocumentType(annotation) {
  const type = annotation?.typeAnnotation;
  return type?.type === "TSTypeReference" && type.typeName.type === "Identifier" && type.typeName.name === "Document";
}

export default {
  meta: {
    type: "problem",
    docs: { description: "Refuse every way of handing a string to the HTML parser" },
    schema: [],
  },
  create(context) {
    const sourceCode = context.sourceCode;

    // The name a property access or key stands for when it is known before
    // the code runs: `a.b`, `a["b"]`, ``a[`b`]``, `a[KEY]` with a constant
    // KEY.
    function staticName(node, computed, scope, depth = 0) {
      const key = unwrap(node);
      if (!key || depth > MAX_ALIAS_DEPTH) return null;
      if (!computed && key.type === "Identifier") return key.name;
      if (key.type === "Literal" && typeof key.value === "string") return key.value;
      if (key.type === "TemplateLiteral" && key.expressions.length === 0) return key.quasis[0].value.cooked;
      if (computed && key.type === "Identifier") {
        const variable = findVariable(scope, key.name);
        if (!variable) return null;
        const values = assignedValues(variable);
        if (values.length !== 1) return null;
        return staticName(values[0], true, scope, depth + 1);
      }
      return null;
    }

    function memberName(member, scope) {
      return staticName(member.property, member.computed, scope);
    }

    function isDocument(node, scope, depth = 0, seen = new Set()) {
      // `x as Document` says what it is, whatever x is.
      for (
        let cast = node;
        cast?.type === "TSAsExpression" || cast?.type === "TSTypeAssertion";
        cast = cast.expression
      ) {
        if (isDocumentType({ typeAnnotation: cast.typeAnnotation })) return true;
      }
      const value = unwrap(node);
      if (!value || depth > MAX_ALIAS_DEPTH) return false;
      if (value.type === "MemberExpression") return DOCUMENT_MEMBERS.has(memberName(value, scope));
      // `document.open()` answers the document itself.
      if (value.type === "CallExpression" && unwrap(value.callee)?.type === "MemberExpression") {
        const callee = unwrap(value.callee);
        return memberName(callee, scope) === "open" && isDocument(callee.object, scope, depth + 1, seen);
      }
      if (value.type === "ConditionalExpression")
        return (
          isDocument(value.consequent, scope, depth + 1, seen) || isDocument(value.alternate, scope, depth + 1, seen)
        );
      if (value.type === "LogicalExpression")
        return isDocument(value.left, scope, depth + 1, seen) || isDocument(value.right, scope, depth + 1, seen);
      if (value.type !== "Identifier") return false;
      const variable = findVariable(scope, value.name);
      // The global `document`, not shadowed by a name of the module.
      if (!variable || variable.defs.length === 0) return value.name === "document";
      if (seen.has(variable)) return false;
      seen.add(variable);
      for (const definition of variable.defs) {
        if (isDocumentType(definition.name.typeAnnotation)) return true;
      }
      return assignedValues(variable).some((written) => isDocument(written, scope, depth + 1, seen));
    }

    // True when the member is being written, not read: `el.innerHTML = …`,
    // `el.innerHTML += …`, `[el.innerHTML] = …`, `({ x: el.innerHTML } = …)`.
    function isWriteTarget(node) {
      let child = node;
      let parent = node.parent;
      while (parent) {
        if (parent.type === "AssignmentExpression") return parent.left === child;
        if (parent.type === "ForOfStatement" || parent.type === "ForInStatement") return parent.left === child;
        if (parent.type === "AssignmentPattern" && parent.left !== child) return false;
        const inPattern =
          parent.type === "ArrayPattern" ||
          parent.type === "ObjectPattern" ||
          parent.type === "RestElement" ||
          parent.type === "AssignmentPattern" ||
          (parent.type === "Property" && parent.value === child && parent.parent?.type === "ObjectPattern");
        if (!inPattern) return false;
        child = parent;
        parent = parent.parent;
      }
      return false;
    }

    function report(node) {
      context.report({ node, message: MESSAGE });
    }

    return {
      JSXAttribute(node) {
        if (node.name.type === "JSXIdentifier" && node.name.name === "dangerouslySetInnerHTML") report(node);
      },
      MemberExpression(node) {
        const scope = sourceCode.getScope(node);
        const name = memberName(node, scope);
        if (name === null) return;
        if (HTML_METHODS.has(name)) report(node);
        else if (HTML_PROPERTIES.has(name) && isWriteTarget(node)) report(node);
        else if (DOCUMENT_WRITERS.has(name) && isDocument(node.object, scope)) report(node);
      },
      // `Object.assign(el, { innerHTML })` and every other object that
      // carries the property to an element.
      Property(node) {
        if (node.parent.type !== "ObjectExpression") return;
        if (HTML_PROPERTIES.has(staticName(node.key, node.computed, sourceCode.getScope(node)))) report(node);
      },
      // `const { write } = document;`
      VariableDeclarator(node) {
        if (node.id.type !== "ObjectPattern" || !node.init) return;
        const scope = sourceCode.getScope(node);
        if (!isDocument(node.init, scope)) return;
        for (const property of node.id.properties) {
          if (property.type === "Property" && DOCUMENT_WRITERS.has(staticName(property.key, property.computed, scope)))
            report(property);
        }
      },
      // `Reflect.set(el, "innerHTML", …)`, `Object.defineProperty(el, "innerHTML", …)`.
      CallExpression(node) {
        const callee = unwrap(node.callee);
        if (callee?.type !== "MemberExpression" || node.arguments.length < 2) return;
        const scope = sourceCode.getScope(node);
        const method = memberName(callee, scope);
        if (method !== "set" && method !== "defineProperty") return;
        const owner = unwrap(callee.object);
        if (owner?.type !== "Identifier" || (owner.name !== "Reflect" && owner.name !== "Object")) return;
        const property = staticName(node.arguments[1], true, scope);
        if (HTML_PROPERTIES.has(property) || (DOCUMENT_WRITERS.has(property) && isDocument(node.arguments[0], scope)))
          report(node);
      },
    };
  },
};
